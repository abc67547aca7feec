// Entry point logic: language from the environment, the command table and
// dispatch, the program's name and usage text. Only realMain turns errors
// into exit codes. Option parsing lives in cli/flags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/version.hpp"

namespace kv {

// argv0 is the path the program was started by; args are the arguments after it.
int realMain(const std::string& argv0, const std::vector<std::string>& args);

enum class NameRules { Unix, Windows };

// The base name of the path the program was started by ("kovanta",
// "kovanta.exe"); "kovanta" when that is empty, "." or a test binary's name.
[[nodiscard]] std::string progNameFrom(std::string_view argv0, NameRules rules);
// Remembers the path the program was started by; called once by realMain
// before any other thread exists.
void setStartPath(std::string_view argv0);
// The path the program was started by, as remembered.
[[nodiscard]] const std::string& startPath();
// progNameFrom for this process and system.
[[nodiscard]] std::string progName();
// The usage text with PROG replaced by progName().
[[nodiscard]] std::string usageText();

}  // namespace kv
