// Entry point logic: language from the environment, the command table and
// dispatch. Only realMain turns errors into exit codes.
#pragma once

#include <string>
#include <vector>

namespace kv {

// The program's version and display name.
inline constexpr const char* kVersion = "2.3.0";
inline constexpr const char* kProductName = "Kovanta";

// argv0 is the path the program was started by; args are the arguments after it.
int realMain(const std::string& argv0, const std::vector<std::string>& args);

}  // namespace kv
