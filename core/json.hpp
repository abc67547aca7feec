// JSON for protocol records. A record lists its fields once, in wire order,
// with its keys and omission rules (jsonFields); the writer and the reader are
// generated from that list. Output is exact: fields in declared order, empty
// fields left out where marked, map keys ascending (integer keys as decimal
// strings), no HTML escaping, one trailing line feed on a record payload.
// Input ignores unknown keys, leaves absent fields and nulls untouched, and
// rejects anything that is not well-formed JSON of the expected shape.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace kv::json {

enum FieldFlags : unsigned {
  None = 0,
  OmitEmpty = 1,  // left out when false, zero, empty text, empty list or map, absent optional
  NullIfEmpty = 2,  // an empty list is written as null instead of []
};

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::* member;
  unsigned flags;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::* member, unsigned flags = None) {
  return {key, member, flags};
}

// A record type: has `static constexpr auto jsonFields()` returning a tuple of Field.
template <class T>
concept Record = requires { T::jsonFields(); };

// A JSON text kept as it is (already valid JSON).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// An enum that travels as a text: `jsonText(v)` gives its text and
// `fromJsonText(text, v)` sets it from one; both are found beside the enum.
template <class T>
concept TextEnum = std::is_enum_v<T> && requires(T v, std::string_view text) {
  { jsonText(v) } -> std::convertible_to<std::string_view>;
  fromJsonText(text, v);
};

// A list that a reader fills with at most Cap items: those beyond are read,
// counted in `dropped` and let go, so that a peer's record costs no more
// memory than Cap items however many it sends. Written as a plain list.
template <class T, std::size_t Cap>
struct CappedList : std::vector<T> {
  using std::vector<T>::vector;
  static constexpr std::size_t kCap = Cap;
  std::size_t dropped = 0;
  // How many items the text held.
  [[nodiscard]] std::size_t total() const { return this->size() + dropped; }
};

// ---- writing ----------------------------------------------------------------

void writeString(std::string& out, std::string_view s);
// Writes `,"key":` (without the comma before the first field).
void writeFieldKey(std::string& out, std::string_view key, bool first);
void writeDouble(std::string& out, double v);

template <class T> void writeValue(std::string& out, const T& v);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t Cap>
struct IsVector<CappedList<T, Cap>> : std::true_type {};
template <class T>
struct IsCappedList : std::false_type {};
template <class T, std::size_t Cap>
struct IsCappedList<CappedList<T, Cap>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, RawJson>) return v.text.empty();
  else return false;  // records are never empty
}

template <class Key>
void writeKey(std::string& out, const Key& k) {
  if constexpr (std::is_integral_v<Key>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, k);
    out += '"';
    out.append(buf, r.ptr);
    out += '"';
  } else {
    writeString(out, k);
  }
}

template <class T>
void writeValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    writeDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    writeString(out, v);
  } else if constexpr (TextEnum<T>) {
    writeString(out, jsonText(v));
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (IsOptional<T>::value) {
    if (v) writeValue(out, *v);
    else out += "null";
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      writeValue(out, item);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out += ',';
      first = false;
      writeKey(out, k);
      out += ':';
      writeValue(out, item);
    }
    out += '}';
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto one = [&](const auto& fd) {
            const auto& member = v.*(fd.member);
            if ((fd.flags & OmitEmpty) && isEmptyValue(member)) return;
            writeFieldKey(out, fd.key, first);
            first = false;
            using M = std::remove_cvref_t<decltype(member)>;
            if constexpr (IsVector<M>::value) {
              if ((fd.flags & NullIfEmpty) && member.empty()) {
                out += "null";
                return;
              }
            }
            writeValue(out, member);
          };
          (one(f), ...);
        },
        T::jsonFields());
    out += '}';
  }
}

// Appends the record payload form: the JSON text and one line feed.
template <class T>
void encodeInto(std::string& out, const T& v) {
  writeValue(out, v);
  out += '\n';
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  encodeInto(out, v);
  return out;
}

// ---- reading ----------------------------------------------------------------

// A cursor over JSON text. Every read function returns false on malformed
// input or a value of the wrong shape; the caller turns that into its error.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Whether record keys match field keys without regard to ASCII letter
  // case. Only for the app's API records, which a browser page writes;
  // the peers' records keep their exact keys.
  void setAnyCaseKeys(bool on) { anyCaseKeys_ = on; }
  [[nodiscard]] bool keyMatches(std::string_view fieldKey, std::string_view key) const {
    if (!anyCaseKeys_) return fieldKey == key;
    if (fieldKey.size() != key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(fieldKey[i]) != lower(key[i])) return false;
    }
    return true;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  [[nodiscard]] bool atEnd() {
    skipSpace();
    return p_ == end_;
  }
  // Consumes `null` if it is next.
  [[nodiscard]] bool takeNull();
  [[nodiscard]] bool readBool(bool& out);
  [[nodiscard]] bool readInt(std::int64_t& out);
  [[nodiscard]] bool readUint(std::uint64_t& out);
  [[nodiscard]] bool readDouble(double& out);
  [[nodiscard]] bool readString(std::string& out);
  [[nodiscard]] bool skipValue(int depth = 0);
  // Reads a complete value and keeps its text.
  [[nodiscard]] bool readRaw(std::string& out);

  // Object and array iteration: begin, then next() until it reports the end.
  [[nodiscard]] bool beginObject();
  // Sets `done` at '}'; otherwise reads the key and the ':' after it.
  [[nodiscard]] bool nextKey(std::string& key, bool& done, bool& first);
  [[nodiscard]] bool beginArray();
  [[nodiscard]] bool nextItem(bool& done, bool& first);

  [[nodiscard]] int depth() const { return depth_; }
  void enter() { ++depth_; }
  void leave() { --depth_; }

 private:
  bool literal(std::string_view word);
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool anyCaseKeys_ = false;
};

inline constexpr int kMaxDepth = 200;

template <class T> bool readValue(Reader& r, T& v);

template <class T>
bool readInteger(Reader& r, T& v) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t x;
    if (!r.readInt(x)) return false;
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(x);
  } else {
    std::uint64_t x;
    if (!r.readUint(x)) return false;
    if (x > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(x);
  }
  return true;
}

template <class Key>
bool parseKey(const std::string& text, Key& k) {
  if constexpr (std::is_integral_v<Key>) {
    auto res = std::from_chars(text.data(), text.data() + text.size(), k);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
  } else {
    k = text;
    return true;
  }
}

template <class T>
bool readRecord(Reader& r, T& v) {
  if (!r.beginObject()) return false;
  std::string key;
  bool done = false, first = true;
  while (true) {
    if (!r.nextKey(key, done, first)) return false;
    if (done) return true;
    bool matched = false, ok = true;
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto one = [&](const auto& fd) {
            if (matched || !r.keyMatches(fd.key, key)) return;
            matched = true;
            ok = readValue(r, v.*(fd.member));
          };
          (one(f), ...);
        },
        T::jsonFields());
    if (!matched) ok = r.skipValue(r.depth());
    if (!ok) return false;
  }
}

template <class T>
bool readValue(Reader& r, T& v) {
  // null leaves every kind of field untouched, as absence does.
  if (r.takeNull()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    return r.readBool(v);
  } else if constexpr (std::is_integral_v<T>) {
    return readInteger(r, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d;
    if (!r.readDouble(d)) return false;
    v = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.readString(v);
  } else if constexpr (TextEnum<T>) {
    std::string text;
    if (!r.readString(text)) return false;
    fromJsonText(text, v);
    return true;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return r.readRaw(v.text);
  } else if constexpr (IsOptional<T>::value) {
    v.emplace();
    return readValue(r, *v);
  } else if constexpr (IsVector<T>::value) {
    if (r.depth() >= kMaxDepth || !r.beginArray()) return false;
    r.enter();
    v.clear();
    if constexpr (IsCappedList<T>::value) v.dropped = 0;
    bool done = false, first = true;
    while (true) {
      if (!r.nextItem(done, first)) return false;
      if (done) break;
      if constexpr (IsCappedList<T>::value) {
        if (v.size() >= T::kCap) {
          // Read to check its shape, then let go.
          typename T::value_type item{};
          if (!readValue(r, item)) return false;
          ++v.dropped;
          continue;
        }
      }
      v.emplace_back();
      if (!readValue(r, v.back())) return false;
    }
    r.leave();
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (r.depth() >= kMaxDepth) return false;
    r.enter();
    if (!r.beginObject()) return false;
    std::string key;
    bool done = false, first = true;
    while (true) {
      if (!r.nextKey(key, done, first)) return false;
      if (done) break;
      typename T::key_type k{};
      if (!parseKey(key, k)) {
        // A key that is not a number of the map's type names nothing this
        // side knows: the entry is skipped, the rest of the record stays.
        if (!r.skipValue(r.depth())) return false;
        continue;
      }
      typename T::mapped_type item{};
      if (!readValue(r, item)) return false;
      v.insert_or_assign(std::move(k), std::move(item));
    }
    r.leave();
    return true;
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    if (r.depth() >= kMaxDepth) return false;
    r.enter();
    bool ok = readRecord(r, v);
    r.leave();
    return ok;
  }
}

// Decodes one complete JSON value into v (fields absent from the text keep
// their value). Returns false on anything malformed, including trailing data.
template <class T>
[[nodiscard]] bool decodeInto(std::string_view text, T& v) {
  Reader r(text);
  if (!readValue(r, v)) return false;
  return r.atEnd();
}

// As decodeInto, with record keys matched without regard to letter case:
// for the records of the app's HTTP API only.
template <class T>
[[nodiscard]] bool decodeIntoAnyCase(std::string_view text, T& v) {
  Reader r(text);
  r.setAnyCaseKeys(true);
  if (!readValue(r, v)) return false;
  return r.atEnd();
}

}  // namespace kv::json
