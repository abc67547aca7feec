// The app's settings and the file that keeps them between starts:
// config.json in the folder Kovanta of the user's configuration folder.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"

namespace kv {

struct AppConfig {
  std::string downloadURL;  // where the operator offers kovanta.sh and kovanta.exe; "" = none
  std::string lang;         // "de", "en" or "" (German)
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("downloadURL", &AppConfig::downloadURL), field("lang", &AppConfig::lang)};
  }
  bool operator==(const AppConfig&) const = default;
};

// The file's path below the user's configuration folder; "" when the
// system names no such folder.
[[nodiscard]] std::string appConfigPath();

// Whether a download address has the accepted form. Only https: the
// commands made from it fetch a program that runs as root.
[[nodiscard]] bool downloadURLAccepted(std::string_view url);
// Why a download address was refused, in the current language.
[[nodiscard]] std::string downloadURLRefusal();

// Reads the file: a missing or unreadable file, or one that is no valid
// record, gives the defaults; a download address of the wrong form and a
// language other than "de"/"en" become empty. `found` tells whether a file
// was read.
[[nodiscard]] AppConfig loadAppConfig(const std::string& path, bool* found = nullptr);
// Writes the file (mode 0644, two-space indentation), creating its folder
// (0755) when missing.
[[nodiscard]] Status saveAppConfig(const std::string& path, const AppConfig& cfg);

}  // namespace kv
