/*
 * Turns counts, byte sizes, durations and timestamps into short display strings, with a dot
 * between thousands and a comma before decimals. The functions share no state, and each handles
 * negative input in its own way: fmtInt keeps the sign, fmtBytes and fmtDur clamp to zero, and
 * fmtTime treats it as an instant before 1970.
 */
#include "core/format.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace kv {

std::string fmtInt(std::int64_t n) {
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit a signed value.
  std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  std::string out = n < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes where the digits left are a multiple of three: 1234567 gets one before the 2 and
    // one before the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

std::string fmtBytes(std::int64_t n) {
  if (n < 0) n = 0;
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(n) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // Fewer decimals as the value grows keep about three digits: 1536 bytes are 1.5, shown as "1,50
  // KB".
  std::string number = value < 10    ? fmt::format("{:.2f}", value)
                       : value < 100 ? fmt::format("{:.1f}", value)
                                     : fmt::format("{:.0f}", value);
  if (std::size_t dot = number.find('.'); dot != std::string::npos) number[dot] = ',';
  return number + " " + kUnits[unit];
}

std::string fmtDur(std::int64_t nanos) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  if (nanos < 0) nanos = 0;
  // Rounds half a second up by looking at the remainder; adding the half to nanos first could
  // overflow.
  std::int64_t seconds = nanos / kSecond + (nanos % kSecond >= kSecond / 2 ? 1 : 0);
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string fmtTime(std::int64_t unixNanos) {
  if (unixNanos == 0) return "-";
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t seconds = unixNanos / kSecond;
  // Division truncates toward zero, so -1 ns would otherwise count as second 0 instead of -1.
  if (unixNanos % kSecond < 0) --seconds;  // floor for instants before 1970
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &when) != 0) return "-";
#else
  if (localtime_r(&when, &local) == nullptr) return "-";
#endif
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                     local.tm_hour, local.tm_min);
}

}  // namespace kv
