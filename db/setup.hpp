// Setting up a database server on a Linux target: the built-in shell script
// (MariaDB from the distribution, an administrator account with a fresh
// random password, optionally phpMyAdmin) run with the system shell, its
// output streamed back as log lines and its marker lines turned into the
// result. The password leaves the agent only inside that result.
#pragma once

#include <string_view>

#include "core/channel.hpp"
#include "core/frames.hpp"
#include "core/requests.hpp"

namespace kv {

// The setup script built into the program.
[[nodiscard]] std::string_view dbSetupScript();

// Refuses on Windows and without root rights; otherwise runs the script.
// Sends any number of w frames and exactly one I frame; returns an error
// only when the channel fails (then no I is sent).
[[nodiscard]] Status dbInstall(Channel& ch, std::string_view script, bool pma);

// The part of dbInstall after its checks: runs `sh -s` with the script on
// its standard input and KV_PMA, KV_LANG and DEBIAN_FRONTEND added to the
// environment, and answers as dbInstall does.
[[nodiscard]] Status runSetupScript(Channel& ch, std::string_view script, bool pma);

// What the script's output adds to the result; returns whether the line is
// shown to the operator. `line` is already cleaned (valid UTF-8, no
// trailing carriage returns or blanks).
[[nodiscard]] bool takeSetupLine(std::string_view line, DBInstallRes& result);

}  // namespace kv
