// The number, size, duration and date formats shown on screen, German style
// whatever the language. Below the front end so that every layer that words
// a line for the operator (the listening peer, the reports) shares them.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

[[nodiscard]] std::string fmtInt(std::int64_t n);           // 1.234.567
[[nodiscard]] std::string fmtBytes(std::int64_t n);         // 1,50 KB
[[nodiscard]] std::string fmtDur(std::int64_t nanos);       // 1:02:06
[[nodiscard]] std::string fmtTime(std::int64_t unixNanos);  // 07.03.2025 14:05 local time, "-" for 0

}  // namespace kv
