/*
 * Checks how records are written to JSON and read back. A record lists its keys and members in
 * jsonFields; encode walks that list to write, and decode matches incoming keys against it, giving
 * either a filled record or a protocol error. The tests use Sample, with Inner nested in it, to
 * cover the field kinds and omission rules, then go on to escaping, tolerated input, refused input
 * and capped lists.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/channel.hpp"

namespace kv {
namespace {

struct Inner {
  std::string name;
  std::int64_t size = 0;
  static constexpr auto jsonFields() {
    // With OmitEmpty a size of 0 leaves the key out, so {"ten", 0} is written as {"n":"ten"}.
    return std::tuple{json::field("n", &Inner::name), json::field("s", &Inner::size, json::OmitEmpty)};
  }
};

struct Sample {
  std::string text;
  bool flag = false;
  std::int64_t count = 0;
  // Narrower than count on purpose of the range checks: the largest value that fits is 4294967295.
  std::uint32_t small = 0;
  std::vector<std::string> list;
  std::vector<std::string> nullable;
  std::vector<std::string> omitted;
  // JSON keys are strings, so the numbers are written in quotes and parsed back on reading.
  std::map<std::int64_t, Inner> byNumber;
  std::map<std::string, std::int64_t> byName;
  std::optional<Inner> maybe;
  static constexpr auto jsonFields() {
    using json::field;
    // The order of this tuple is the order of the keys in the output; moving an entry changes the
    // expected strings below.
    return std::tuple{field("text", &Sample::text),
                      field("flag", &Sample::flag, json::OmitEmpty),
                      field("count", &Sample::count),
                      field("small", &Sample::small, json::OmitEmpty),
                      field("list", &Sample::list),
                      field("nullable", &Sample::nullable, json::NullIfEmpty),
                      field("omitted", &Sample::omitted, json::OmitEmpty),
                      field("by_number", &Sample::byNumber, json::OmitEmpty),
                      field("by_name", &Sample::byName, json::OmitEmpty),
                      field("maybe", &Sample::maybe, json::OmitEmpty)};
  }
};

TEST(Json, WritesFieldsInOrderWithOmissionRules) {
  Sample s;
  s.text = "a<b>&c";
  // Three kinds of empty list show here: list is written as [], nullable as null, and omitted
  // disappears. The encoded text ends in a newline.
  EXPECT_EQ(json::encode(s), "{\"text\":\"a<b>&c\",\"count\":0,\"list\":[],\"nullable\":null}\n");

  s.flag = true;
  s.small = 7;
  // Inserted as 10 then 2 but written as 2 then 10, since the map sorts by number; sorted as text,
  // "10" would come first.
  s.byNumber[10] = {"ten", 0};
  s.byNumber[2] = {"two", 5};
  s.byName["b"] = 2;
  s.byName["a"] = 1;
  s.maybe = Inner{"m", 1};
  EXPECT_EQ(json::encode(s),
            "{\"text\":\"a<b>&c\",\"flag\":true,\"count\":0,\"small\":7,\"list\":[],\"nullable\":null,"
            "\"by_number\":{\"2\":{\"n\":\"two\",\"s\":5},\"10\":{\"n\":\"ten\"}},\"by_name\":{\"a\":1,\"b\":2},"
            "\"maybe\":{\"n\":\"m\",\"s\":1}}\n");
}

TEST(Json, EscapesStringsLikeTheWireExpects) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"<>&", "\"<>&\""},
      {"Grüße – ok", "\"Grüße – ok\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xc3", "\"\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    json::writeString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Json, ReadsBackWhatItWrites) {
  Sample s;
  s.text = "x\"y\n\xe2\x80\xa8";
  // This is -(2^53 + 1), which a double cannot hold exactly, so the check fails if integers ever
  // pass through floating point.
  s.count = -9007199254740993;
  s.list = {"a", "", "ü"};
  s.byNumber[-3] = {"minus", 4};
  s.byName["k"] = 1;
  s.maybe = Inner{"m", 2};
  auto back = decode<Sample>(json::encode(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->text, s.text);
  EXPECT_EQ(back->count, s.count);
  EXPECT_EQ(back->list, s.list);
  EXPECT_EQ(back->byNumber.at(-3).name, "minus");
  EXPECT_EQ(back->byName.at("k"), 1);
  ASSERT_TRUE(back->maybe.has_value());
  EXPECT_EQ(back->maybe->size, 2);
}

TEST(Json, DecodingIgnoresUnknownKeysAndNulls) {
  // The unknown key holds nested values that must be skipped as a whole for count to be found
  // after it. A null leaves the member at its default.
  auto r = decode<Sample>(R"({"zzz":{"deep":[1,2,{"x":null}]},"count":5,"text":null,"list":null,"flag":true})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->count, 5);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->text, "");
  // Empty input is accepted and gives a default record, whereas a lone "{" is an error.
  auto empty = decode<Sample>("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->count, 0);
}

TEST(Json, KeysMatchWithoutCaseOnlyWhenAskedAndInNestedRecordsToo) {
  const std::string text = R"({"TEXT":"a","Count":3,"MAYBE":{"N":"x"},"text2":1})";
  Sample exact;
  // Keys in the wrong case count as unknown here, so decoding succeeds and leaves the record
  // untouched.
  ASSERT_TRUE(json::decodeInto(text, exact));
  EXPECT_EQ(exact.text, "");
  EXPECT_EQ(exact.count, 0);
  EXPECT_FALSE(exact.maybe.has_value());
  Sample anyCase;
  ASSERT_TRUE(json::decodeIntoAnyCase(text, anyCase));
  EXPECT_EQ(anyCase.text, "a");
  EXPECT_EQ(anyCase.count, 3);
  ASSERT_TRUE(anyCase.maybe.has_value());
  EXPECT_EQ(anyCase.maybe->name, "x");
  // Same letters, other length: no match.
  EXPECT_TRUE(json::decodeIntoAnyCase(R"({"COUNTS":9})", anyCase));
  // The second decode went into the same record: COUNTS matched nothing, and the 3 from the first
  // decode stayed.
  EXPECT_EQ(anyCase.count, 3);
}

TEST(Json, IntegerMapKeysThatAreNoNumbersAreSkipped) {
  // "x" is not a number and the long key exceeds 64 bits, so both entries are dropped without
  // failing the message. A value that overflows, as for count in the malformed cases, is an error
  // instead.
  auto r = decode<Sample>(R"({"by_number":{"x":{"n":"?"},"3":{"n":"three"},"99999999999999999999":{}},"count":1})");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->byNumber.size(), 1u);
  EXPECT_EQ(r->byNumber.at(3).name, "three");
  EXPECT_EQ(r->count, 1);
}

TEST(Json, UnicodeEscapesAndSurrogatesDecode) {
  auto r = decode<Inner>(R"({"n":"\u00fc\ud83d\ude00\ud800x\/"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "ü\xf0\x9f\x98\x80\xef\xbf\xbdx/");
}

TEST(Json, MalformedOrMistypedInputIsAProtocolError) {
  // Integers must be written plainly: 1e3 is refused although it is a whole number. For small, -1
  // and 4294967296 lie just outside either end of the range. "[]" is valid JSON but not a record,
  // and an entry with a skippable map key must still parse.
  const char* bad[] = {
      "{",
      "{\"count\":}",
      "{\"count\":1.5}",
      "{\"count\":1e3}",
      "{\"count\":\"1\"}",
      "{\"count\":01}",
      "{\"count\":99999999999999999999}",
      "{\"small\":-1}",
      "{\"small\":4294967296}",
      "{\"flag\":1}",
      "{\"text\":\"a\x01\"}",
      "{\"text\":\"\\x\"}",
      "{\"list\":[\"a\",]}",
      "{\"by_number\":{\"x\":{]}}",
      "{} trailing",
      "[]",
      "nul",
      "{\"a\":1,}",
  };
  for (const char* text : bad) {
    auto r = decode<Sample>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Proto);
    // The text is the same for each input, so it doesn't tell what was wrong or where.
    EXPECT_EQ(r.error().text(), "Protokollfehler: Nachricht nicht lesbar") << text;
  }
}

TEST(Json, DeepNestingIsRefusedNotACrash) {
  // The nesting sits under an unknown key, so the depth limit must also hold while a value is
  // being skipped.
  std::string deep = "{\"zzz\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(decode<Sample>(deep).has_value());
}

// A capped list keeps its first items and only counts the rest, whose shape
// is still checked; it is written as a plain list.
TEST(Json, ACappedListKeepsItsCapAndCountsTheRest) {
  struct Capped {
    json::CappedList<std::string, 3> items;
    static constexpr auto jsonFields() { return std::tuple{json::field("items", &Capped::items)}; }
  };
  struct Case {
    std::string text;
    std::vector<std::string> kept;
    std::size_t total;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"items":[]})", {}, 0},
           {R"({"items":["a","b"]})", {"a", "b"}, 2},
           {R"({"items":["a","b","c"]})", {"a", "b", "c"}, 3},
           {R"({"items":["a","b","c","d","e"]})", {"a", "b", "c"}, 5},
       }) {
    auto decoded = decode<Capped>(c.text);
    ASSERT_TRUE(decoded) << c.text;
    // For five items and a cap of 3, iteration yields a, b, c while total() reports 5.
    EXPECT_EQ(std::vector<std::string>(decoded->items.begin(), decoded->items.end()), c.kept) << c.text;
    EXPECT_EQ(decoded->items.total(), c.total) << c.text;
  }
  EXPECT_FALSE(decode<Capped>(R"({"items":["a","b","c","d",5]})")) << "an item beyond the cap is still checked";
  Capped written;
  written.items = {"x", "y"};
  EXPECT_EQ(json::encode(written), "{\"items\":[\"x\",\"y\"]}\n");
}

}  // namespace
}  // namespace kv
