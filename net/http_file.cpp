// Serving one fixed file over HTTP, and HTTP dates.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>

#include "net/http.hpp"
#include "sys/fd.hpp"

namespace kv::http {
namespace {

// Fixed English names, as those of strftime would follow the locale; the order matches tm_wday,
// where Sunday is 0.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil), so that no time zone is involved.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that January and February belong to the year before and a
  // leap day comes last.
  y -= m <= 2;
  // Shifting negative years by 399 makes the division round down, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day of that year, with 1 March as 0. For 6 November the month becomes 8, so (153 * 8 + 2)
  // / 5 = 245, and 245 + 6 - 1 = 250.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // 1994-11-06 gives 4 * 146097 + 144155 - 719468 = 9075.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// What a Range field asks of a file of `size` bytes.
struct RangeAsk {
  enum Kind : unsigned char { Whole, One, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0, last = 0;  // One: inclusive
};

std::optional<std::uint64_t> number(std::string_view text) {
  // Nineteen digits stay below 2^64, so the value cannot overflow. A longer number counts as
  // unreadable, which makes parseRange choose the whole file.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One range is served; several, an unknown unit or a field that cannot be
// read give the whole file, which a client must accept in place of a part.
// A single range that is invalid (last before first) or lies beyond the end
// cannot be served.
RangeAsk parseRange(std::string_view field, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (field.size() < kUnit.size() || !equalsIgnoringCase(field.substr(0, kUnit.size()), kUnit)) return {};
  std::string_view set = field.substr(kUnit.size());
  if (set.find(',') != std::string_view::npos) return {};
  std::string_view spec = trim(set);
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view from = spec.substr(0, dash), to = spec.substr(dash + 1);
  // `-500` asks for the last 500 bytes: 500 to 999 of 1000. A suffix longer than the file is cut
  // to its size and starts at 0.
  if (from.empty()) {
    auto suffix = number(to);
    if (!suffix) return {};
    // There is no byte to name here, and size - 1 would wrap for an empty file.
    if (*suffix == 0 || size == 0) return {RangeAsk::Unsatisfiable};
    return {RangeAsk::One, size - std::min(*suffix, size), size - 1};
  }
  auto first = number(from);
  if (!first) return {};
  // The 0 for an empty file only avoids the wrap; the check of `first` against the size below then
  // refuses whatever start was given.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    auto given = number(to);
    if (!given) return {};
    if (*given < *first) return {RangeAsk::Unsatisfiable};
    last = std::min(last, *given);
  }
  // Past this check first <= last < size holds, which serveFile needs for its length. Of 1000
  // bytes, `900-4999` becomes 900 to 999 and `1000-` is refused.
  if (*first >= size) return {RangeAsk::Unsatisfiable};
  return {RangeAsk::One, *first, last};
}

struct FileInfo {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970
};

// Asks the open descriptor, not the path, so that size and date belong to the file being read even
// if the path is replaced meanwhile.
std::optional<FileInfo> fileInfo(int fd) {
#ifdef _WIN32
  struct _stat64 st{};
  if (::_fstat64(fd, &st) != 0) return std::nullopt;
#else
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
#endif
  return FileInfo{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)};
}

// Returns the bytes read, possibly fewer than asked, 0 at the end of the file and -1 on an error.
// The Windows branch moves the descriptor's position; pread does not.
long long readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
#ifdef _WIN32
  if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  return ::_read(fd, buffer, static_cast<unsigned>(size));
#else
  return ::pread(fd, buffer, size, static_cast<off_t>(offset));
#endif
}

constexpr std::size_t kFilePiece = 64 * 1024;

void notFound(Response& response) {
  response.headers().set("Content-Type", "text/plain; charset=utf-8");
  response.headers().set("X-Content-Type-Options", "nosniff");
  // A disposition set earlier for the file would apply to the error text.
  response.headers().remove("Content-Disposition");
  (void)response.send(404, "404 page not found\n");
}

}  // namespace

std::string httpDate(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
#ifdef _WIN32
  ::gmtime_s(&tm, &t);
#else
  ::gmtime_r(&t, &tm);
#endif
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday) % 7],
                     tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon) % 12], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Only this fixed form of 29 characters is read, and the letters of the weekday are not checked.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 5, 2, day) || !digits(text, 12, 4, year) || !digits(text, 17, 2, hour) ||
      !digits(text, 20, 2, minute) || !digits(text, 23, 2, second))
    return std::nullopt;
  unsigned month = 0;
  while (month < 12 && text.substr(8, 3) != kMonths[month]) ++month;
  // A second of 60 is a leap second; it counts as the first second of the next minute.
  if (month == 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // For the date above: 9075 * 86400 + 8 * 3600 + 49 * 60 + 37 = 784111777.
  return daysFromCivil(year, month + 1, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 + second;
}

// Settles 404, 304, 416 and then 206 or 200, in that order. Conditions and ranges count for GET
// and HEAD alone; other methods get the whole file.
void serveFile(const Request& request, Response& response, const std::string& path) {
  auto opened = openRegularForReading(path, LastLink::Follow);
  if (!opened) return notFound(response);
  auto info = fileInfo(opened->get());
  if (!info) return notFound(response);
  const bool getOrHead = request.method == "GET" || request.method == "HEAD";
  response.headers().set("Last-Modified", httpDate(info->modified));
  response.headers().set("Accept-Ranges", "bytes");

  if (getOrHead) {
    if (auto since = request.headers.get("If-Modified-Since")) {
      if (auto when = parseHttpDate(*since); when && info->modified <= *when) {
        (void)response.send(304);
        return;
      }
    }
  }
  RangeAsk ask;
  if (auto range = request.headers.get("Range"); range && getOrHead) {
    // A range of an older version of the file would be spliced into the
    // wrong bytes: If-Range must name the version served now.
    auto ifRange = request.headers.get("If-Range");
    // An entity tag does not parse as a date, so it too leads to the whole file. The date must
    // match exactly; a later one will not do.
    std::optional<std::int64_t> version = ifRange ? parseHttpDate(*ifRange) : std::nullopt;
    if (!ifRange || (version && *version == info->modified)) ask = parseRange(*range, info->size);
  }
  std::uint64_t first = 0, length = info->size;
  int status = 200;
  switch (ask.kind) {
    case RangeAsk::Whole:
      break;
    case RangeAsk::Unsatisfiable:
      response.headers().set("Content-Range", fmt::format("bytes */{}", info->size));
      response.headers().set("Content-Type", "text/plain; charset=utf-8");
      response.headers().remove("Content-Disposition");
      (void)response.send(416, "416 Requested Range Not Satisfiable\n");
      return;
    case RangeAsk::One:
      status = 206;
      first = ask.first;
      length = ask.last - ask.first + 1;
      response.headers().set("Content-Range", fmt::format("bytes {}-{}/{}", ask.first, ask.last, info->size));
      break;
  }
  if (!response.headers().get("Content-Type")) response.headers().set("Content-Type", "application/octet-stream");
  if (!response.startSized(status, length)) return;
  if (request.method == "HEAD") return;
  auto buffer = std::make_unique<char[]>(kFilePiece);
  std::uint64_t done = 0;
  while (done < length) {
    // Asks for no more than the stated length, even if the file has grown: 100000 bytes go as
    // 65536 and 34464.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, length - done));
    long long got = readAt(opened->get(), buffer.get(), want, first + done);
    // A file that shrank meanwhile ends the response short, and with it
    // the connection.
    if (got <= 0) break;
    if (!response.write(std::string_view(buffer.get(), static_cast<std::size_t>(got)))) return;
    // Counts what was really read, so that after a short read the next one goes on where it
    // stopped.
    done += static_cast<std::uint64_t>(got);
  }
  (void)response.endStream();
}

}  // namespace kv::http
