/*
 * Appends JSON strings, keys and numbers to a std::string, and reads JSON through a cursor, p_,
 * that moves toward end_. The writer replaces what JSON cannot carry: broken UTF-8 becomes U+FFFD
 * and a non-finite number becomes null. A reader returns false on input it does not accept,
 * possibly with the cursor partway through the value. Containers are read by one begin call, then
 * nextKey or nextItem alternating with a read of the value until done is set; skipValue follows
 * the same pattern. Strings share one table of plain bytes, so that runs without escapes are
 * copied whole in both directions.
 */
#include "core/json.hpp"

#include "core/utf8.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace kv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// Bytes that a JSON string holds as they are: printable ASCII other than the
// quote and the backslash. Bytes from 0x80 need the UTF-8 check.
constexpr auto kPlainTable = [] {
  std::array<bool, 256> table{};
  // 0x7f counts as plain, since JSON demands escapes only below 0x20 and for the quote and
  // backslash.
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

inline bool plainByte(unsigned char c) { return kPlainTable[c]; }

// Appends `before` + text + `after` in one step; most strings and every key
// need no escapes, and one resize costs less than byte-wise appends.
inline void appendFramed(std::string& out, std::string_view before, std::string_view text, std::string_view after) {
  const std::size_t old = out.size();
  const std::size_t total = before.size() + text.size() + after.size();
  // The added bytes start out uninitialised, so the three copies must fill exactly total bytes
  // behind the old text. The returned length becomes the string's size.
  out.resize_and_overwrite(old + total, [&](char* d, std::size_t) {
    d += old;
    std::memcpy(d, before.data(), before.size());
    std::memcpy(d + before.size(), text.data(), text.size());
    std::memcpy(d + before.size() + text.size(), after.data(), after.size());
    return old + total;
  });
}

// Counts the leading bytes that need no escape or UTF-8 check. A result equal to the size, as for
// an empty string, lets the caller copy the text unchanged.
std::size_t plainPrefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size() && plainByte(p[i])) ++i;
  return i;
}

}  // namespace

// Writes the separator, the key and the colon: key "id" gives "id": when first is set and ,"id":
// otherwise. The caller must write the value next.
void writeFieldKey(std::string& out, std::string_view key, bool first) {
  if (plainPrefix(key) == key.size()) {
    appendFramed(out, first ? std::string_view("\"") : std::string_view(",\""), key, "\":");
    return;
  }
  if (!first) out += ',';
  writeString(out, key);
  out += ':';
}

void writeString(std::string& out, std::string_view s) {
  std::size_t i = plainPrefix(s);
  if (i == s.size()) {
    appendFramed(out, "\"", s, "\"");
    return;
  }
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Bytes from start up to i are accepted but not yet appended. Each escape first flushes that
  // run, then moves start past the byte or character it replaced.
  std::size_t start = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (plainByte(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      start = ++i;
      continue;
    }
    char32_t cp;
    int len = decodeUtf8(p + i, n - i, cp);
    if (len == 0) {
      // Invalid UTF-8 cannot travel in JSON text; it becomes U+FFFD.
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      // Just one byte is skipped, so a valid character right after a broken byte is still
      // recognised.
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON, but not valid JavaScript: escaped as every browser-safe encoder does.
      out.append(s.data() + start, i - start);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    // A valid multi-byte character stays in the pending run and is copied as it is.
    i += len;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

void writeDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero and magnitudes from 1e-6 to below 1e21 are written without an exponent; both ways use the
  // shortest digits that read back as the same double.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "1e-07" is written as "1e-7".
  auto e = s.find('e');
  // Only a padding zero after the minus goes: "1e-10" has a 1 there and stays.
  if (e != std::string::npos && e + 3 < s.size() && s[e + 1] == '-' && s[e + 2] == '0') s.erase(e + 2, 1);
  out += s;
}

bool Reader::literal(std::string_view word) {
  // The length test comes first so that memcmp never reads past end_. On a mismatch the cursor
  // stays, which lets readBool try the next word.
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
    return false;
  p_ += word.size();
  return true;
}

// When the value is not null, only white space has been consumed, so the caller can go on to read
// the real value.
bool Reader::takeNull() {
  skipSpace();
  return p_ < end_ && *p_ == 'n' && literal("null");
}

bool Reader::readBool(bool& out) {
  skipSpace();
  if (literal("true")) {
    out = true;
    return true;
  }
  if (literal("false")) {
    out = false;
    return true;
  }
  return false;
}

namespace {

// Scans a JSON number; reports whether it has a fraction or exponent.
const char* scanNumber(const char* p, const char* end, bool& integral) {
  // Returns the position after the number, or nullptr if the JSON grammar is broken, as in "1." or
  // "-". A leading zero ends the integer part: "012" stops after the 0 and leaves "12" for the
  // next read to deal with.
  integral = true;
  if (p < end && *p == '-') ++p;
  if (p >= end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && *p >= '0' && *p <= '9') ++p;
  } else {
    return nullptr;
  }
  if (p < end && *p == '.') {
    integral = false;
    ++p;
    if (p >= end || *p < '0' || *p > '9') return nullptr;
    while (p < end && *p >= '0' && *p <= '9') ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || *p < '0' || *p > '9') return nullptr;
    while (p < end && *p >= '0' && *p <= '9') ++p;
  }
  return p;
}

}  // namespace

bool Reader::readInt(std::int64_t& out) {
  skipSpace();
  bool integral;
  const char* e = scanNumber(p_, end_, integral);
  // The form decides, not the value: "5.0" and "5e0" are refused although they are whole.
  if (!e || !integral) return false;
  auto r = std::from_chars(p_, e, out);
  // Catches what does not fit, such as 9223372036854775808. The cursor has passed only white space
  // at this point.
  if (r.ec != std::errc() || r.ptr != e) return false;
  p_ = e;
  return true;
}

bool Reader::readUint(std::uint64_t& out) {
  skipSpace();
  bool integral;
  const char* e = scanNumber(p_, end_, integral);
  // A non-null e means at least one character is there, so reading *p_ is in bounds. Any minus is
  // refused, even "-0".
  if (!e || !integral || *p_ == '-') return false;
  auto r = std::from_chars(p_, e, out);
  if (r.ec != std::errc() || r.ptr != e) return false;
  p_ = e;
  return true;
}

bool Reader::readDouble(double& out) {
  skipSpace();
  bool integral;
  const char* e = scanNumber(p_, end_, integral);
  if (!e) return false;
  auto r = std::from_chars(p_, e, out);
  // A number outside the range of double, such as 1e999, fails here instead of becoming infinity.
  if (r.ec != std::errc() || r.ptr != e) return false;
  p_ = e;
  return true;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Moves p only when all four digits are valid; "20ac" yields 0x20ac.
bool read4Hex(const char*& p, const char* end, char32_t& v) {
  if (end - p < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(p[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  p += 4;
  return true;
}

}  // namespace

// Decodes a quoted string into out, replacing its former content. After a failure out may hold the
// part decoded so far.
bool Reader::readString(std::string& out) {
  skipSpace();
  if (p_ >= end_ || *p_ != '"') return false;
  ++p_;
  out.clear();
  const char* start = p_;
  while (true) {
    while (p_ < end_ && plainByte(static_cast<unsigned char>(*p_))) ++p_;
    if (p_ >= end_) return false;
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(start, p_);
      ++p_;
      return true;
    }
    // A raw control character is not allowed inside a JSON string; it has to arrive as an escape.
    if (c < 0x20) return false;
    if (c == '\\') {
      out.append(start, p_);
      ++p_;
      if (p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp;
          if (!read4Hex(p_, end_, cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00) {
            // A high surrogate needs its low half; otherwise it is U+FFFD.
            const char* save = p_;
            char32_t lo;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && (p_ += 2, read4Hex(p_, end_, lo)) &&
                lo >= 0xdc00 && lo < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              p_ = save;
              cp = 0xfffd;
            }
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            cp = 0xfffd;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
      start = p_;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      int len = decodeUtf8(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_), cp);
      if (len == 0) {
        // Flushes the valid text before the bad byte, then replaces that single byte, as
        // writeString does.
        out.append(start, p_);
        out += kReplacement;
        ++p_;
        start = p_;
        continue;
      }
      p_ += len;
      continue;
    }
    ++p_;
  }
}

bool Reader::beginObject() {
  skipSpace();
  if (p_ >= end_ || *p_ != '{') return false;
  ++p_;
  return true;
}

// Either reports the closing brace through done or reads one key and its colon, leaving the cursor
// before the value. The caller sets first to true before the first call and passes the same
// variable each time.
bool Reader::nextKey(std::string& key, bool& done, bool& first) {
  skipSpace();
  if (p_ >= end_) return false;
  if (*p_ == '}') {
    ++p_;
    done = true;
    return true;
  }
  if (!first) {
    if (*p_ != ',') return false;
    ++p_;
  }
  first = false;
  // After a comma a key must follow, so a trailing comma as in {"a":1,} fails here.
  if (!readString(key)) return false;
  skipSpace();
  if (p_ >= end_ || *p_ != ':') return false;
  ++p_;
  done = false;
  return true;
}

bool Reader::beginArray() {
  skipSpace();
  if (p_ >= end_ || *p_ != '[') return false;
  ++p_;
  return true;
}

// The array counterpart of nextKey: it consumes the comma or the closing bracket but not the item,
// which the caller must read before calling again.
bool Reader::nextItem(bool& done, bool& first) {
  skipSpace();
  if (p_ >= end_) return false;
  if (*p_ == ']') {
    ++p_;
    done = true;
    return true;
  }
  if (!first) {
    if (*p_ != ',') return false;
    ++p_;
  }
  first = false;
  done = false;
  return true;
}

bool Reader::skipValue(int depth) {
  // Bounds the recursion, so deeply nested input fails instead of exhausting the stack. Each
  // object or array level adds one.
  if (depth >= kMaxDepth) return false;
  skipSpace();
  if (p_ >= end_) return false;
  switch (*p_) {
    case '{': {
      ++p_;
      std::string key;
      bool done = false, first = true;
      while (true) {
        if (!nextKey(key, done, first)) return false;
        if (done) return true;
        if (!skipValue(depth + 1)) return false;
      }
    }
    case '[': {
      ++p_;
      bool done = false, first = true;
      while (true) {
        if (!nextItem(done, first)) return false;
        if (done) return true;
        if (!skipValue(depth + 1)) return false;
      }
    }
    case '"': {
      // The string is decoded in full and dropped, so a skipped value is held to the same syntax
      // as one that is read.
      std::string ignored;
      return readString(ignored);
    }
    case 't':
    case 'f': {
      bool b;
      return readBool(b);
    }
    case 'n':
      return literal("null");
    default: {
      bool integral;
      // Whatever starts no other value must be a number; a stray character such as ']' gives
      // nullptr and fails.
      const char* e = scanNumber(p_, end_, integral);
      if (!e) return false;
      p_ = e;
      return true;
    }
  }
}

bool Reader::readRaw(std::string& out) {
  skipSpace();
  const char* start = p_;
  // Skipping checks the syntax and finds the end of the value. Nesting is counted on from depth_,
  // and out is untouched if this fails.
  if (!skipValue(depth_)) return false;
  // Copies the source text as it stands, with its escapes and inner white space but without the
  // space before it.
  out.assign(start, p_);
  return true;
}

}  // namespace kv::json
