// Paths as text: cleaning, joining, containment and the roots of Linux and
// Windows paths. Nothing here asks the file system; the helpers that do
// (home folder, nearest existing ancestor, free space) live in sys/places.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// A requested path longer than this is refused before anything is looked
// up: the bound of a relative path on the sync wire, Windows' limit for a
// whole path. It also bounds the number of elements (at most half as many,
// each a name and a separator), and every step on a path is linear in its
// length, so one request costs no more than one such path.
inline constexpr std::size_t kMaxPathBytes = 32767;

// Which system's path rules apply. Windows rules are pure logic, so they can
// be exercised on Linux by passing PathSystem::Windows.
enum class PathSystem { Posix, Windows };
[[nodiscard]] PathSystem runningPathSystem();

[[nodiscard]] bool isPathSeparator(char c, PathSystem sys);
// The separator cleanPath writes.
[[nodiscard]] char pathSeparator(PathSystem sys);
// Length of the Windows volume prefix: "C:" or the share "\\server\share"; 0 elsewhere.
[[nodiscard]] std::size_t volumeLength(std::string_view path, PathSystem sys);
// The length of the root a path begins with ("/", "C:\" or a network share); 0 for a relative one.
[[nodiscard]] std::size_t rootLength(std::string_view path, PathSystem sys);

// Lexical cleaning: duplicate separators, "." and ".." elements and trailing
// separators removed (a lone root keeps its separator). On Windows both
// separators are accepted and the result uses backslashes.
[[nodiscard]] std::string cleanPath(std::string_view path, PathSystem sys = runningPathSystem());
[[nodiscard]] bool isAbsolutePath(std::string_view path, PathSystem sys = runningPathSystem());
[[nodiscard]] std::string joinPath(std::string_view base, std::string_view rest, PathSystem sys = runningPathSystem());
[[nodiscard]] std::string parentPath(std::string_view path, PathSystem sys = runningPathSystem());
// Whether path is root or lies beneath it, compared as the file system
// compares names (ignoring case on Windows).
[[nodiscard]] bool withinPath(std::string_view path, std::string_view root, PathSystem sys = runningPathSystem());
// system is "windows" or "posix".
[[nodiscard]] bool isFsRootFor(std::string_view path, PathSystem system);
// The system a record names ("windows", "posix"); none for anything else.
[[nodiscard]] std::optional<PathSystem> pathSystemOf(std::string_view os);

}  // namespace kv
