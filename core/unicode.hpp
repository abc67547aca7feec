// Unicode simple lower-casing, code point by code point: the one case fold
// by which names are compared wherever case does not count (Windows paths
// in the jail, names given out in one folder on a Windows target, filters
// and extensions). Bytes that are not valid UTF-8 stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace kv {

[[nodiscard]] char32_t simpleLower(char32_t cp);
[[nodiscard]] std::string lowerName(std::string_view name);
void appendLower(std::string& out, std::string_view name);

}  // namespace kv
