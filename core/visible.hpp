// Text from a peer, a file name or a file shown to people: escaped so that
// it cannot steer a terminal nor forge further lines. The one escaper for
// everything people read: screen lines, error messages, logs.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The text with every character that does not show as itself written as an
// escape: control characters (\n, \t, \x1b, \u009b), bytes that are not valid
// UTF-8 (\xc3), invisible and reordering characters (\u200b, \u202e, \u2066),
// odd spaces (\u00a0) and private-use characters (\ue000, \U000f0000).
// Backslashes stay as they are: Windows paths keep their look.
[[nodiscard]] std::string visibleText(std::string_view text);
// The text double-quoted with the same escapes plus escaped quotes and
// backslashes, as a programmer's string literal: "a\"b", "\x1b[2J".
[[nodiscard]] std::string quotedText(std::string_view text);
// One character single-quoted the same way: 'S', '\x00', '\''.
[[nodiscard]] std::string quotedChar(char32_t cp);

}  // namespace kv
