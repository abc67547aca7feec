// Text from a peer, a file name or a file shown to people: escaped so that
// it cannot steer a terminal nor forge further lines.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The text with every control character (C0, DEL, C1) and every byte that is
// not valid UTF-8 written as an escape (\n, \t, \x1b, \u009b), so it cannot
// steer a terminal. Backslashes stay as they are: Windows paths keep their look.
[[nodiscard]] std::string visibleText(std::string_view text);
// The text double-quoted with escapes for quotes, backslashes and everything
// unprintable: "a\"b", "\x1b[2J".
[[nodiscard]] std::string quotedText(std::string_view text);

}  // namespace kv
