// The name and path this program was started by: for the usage text, the
// hints that name the program, and the command the wizard shows to repeat
// a run.
#pragma once

#include <string>
#include <string_view>

namespace kv {

enum class NameRules { Unix, Windows };

// The base name of the path the program was started by ("kovanta",
// "kovanta.exe"); "kovanta" when that is empty, "." or a test binary's name.
[[nodiscard]] std::string progNameFrom(std::string_view argv0, NameRules rules);
// Remembers the path the program was started by; called once at the start,
// before any other thread exists.
void setStartPath(std::string_view argv0);
// The path the program was started by, as remembered.
[[nodiscard]] const std::string& startPath();
// progNameFrom for this process and system.
[[nodiscard]] std::string progName();

}  // namespace kv
