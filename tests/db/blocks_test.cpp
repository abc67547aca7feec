// The dump's blocks on their way: each compressed block decodes on its own
// and a corrupt or oversized one is refused; the filter drops exactly the
// sandbox header line and replaces the MySQL 8 collation wherever the
// blocks happen to cut it.
#include "support/random.hpp"
#include "db/blocks.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <random>

#include "core/lang.hpp"

namespace kv {
namespace {

using test::randomBytes;

std::string deflateAtLevel(std::string_view data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  // The bound is the largest size libdeflate can need for this input and level, so compression
  // cannot run out of room; the string is then cut to the size really written.
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

TEST(ZBlocks, EachBlockDecodesOnItsOwn) {
  std::string text;
  while (text.size() < kDumpBlock) text += "INSERT INTO `t` VALUES (" + std::to_string(text.size()) + ",'abc');\n";
  // The loop overshoots by up to one line; the cut gives exactly one full block.
  text.resize(kDumpBlock);
  std::string noise = randomBytes(kDumpBlock, 7);

  ZPacker packer;
  // Each result is copied before the next pack call, so nothing here depends on how long the
  // packer keeps its output.
  std::string packedText(packer.pack(text));
  std::string packedNoise(packer.pack(noise));
  std::string packedShort(packer.pack("x"));
  EXPECT_LT(packedText.size(), text.size() / 4);
  EXPECT_GE(packedNoise.size(), noise.size()) << "random bytes do not shrink; the sender sends them raw";

  // Decoded in another order than packed: no block depends on another.
  ZUnpacker unpacker;
  EXPECT_EQ(unpacker.unpack(packedShort).value(), "x");
  EXPECT_EQ(unpacker.unpack(packedNoise).value(), noise);
  EXPECT_EQ(unpacker.unpack(packedText).value(), text);
  EXPECT_EQ(unpacker.unpack(deflateAtLevel(text, 9)).value(), text) << "any raw DEFLATE stream is accepted";
}

TEST(ZBlocks, CorruptAndOversizedBlocksAreProtocolErrors) {
  setLang("de");
  ZUnpacker unpacker;
  // The limit is inclusive: kDumpBlock bytes decode, and one byte more is refused in the table
  // below.
  std::string exactly(kDumpBlock, 'a');
  EXPECT_EQ(unpacker.unpack(deflateAtLevel(exactly, 1)).value().size(), kDumpBlock);

  std::string valid = deflateAtLevel("hello world", 1);
  const struct {
    const char* name;
    std::string payload;
  } bad[] = {
      {"one byte too many", deflateAtLevel(std::string(kDumpBlock + 1, 'a'), 1)},
      {"far too many", deflateAtLevel(std::string(4 * kDumpBlock, 'a'), 6)},
      {"garbage", "this is not deflate at all"},
      {"cut short", valid.substr(0, valid.size() / 2)},
      {"empty", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // One unpacker serves all the cases, so each refusal is also tried right after an earlier one.
    auto r = unpacker.unpack(c.payload);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Proto);
    EXPECT_EQ(r.error().text(), "Protokollfehler: komprimierter Block defekt");
  }
  EXPECT_EQ(unpacker.unpack(valid).value(), "hello world") << "a refused block leaves the unpacker usable";
  setLang("");
}

struct Filtered {
  std::string output;
  bool droppedHeader = false;
  std::int64_t replaced = 0;
  // Counts the calls to the output, not the bytes, so that a test can limit how finely the filter
  // splits its output.
  std::size_t outputWrites = 0;
};

Filtered runFilter(const std::vector<std::string>& writes, DumpFilter::Collation collation) {
  Filtered out;
  DumpFilter filter(
      [&](std::string_view bytes) {
        out.output.append(bytes);
        ++out.outputWrites;
        return Status{};
      },
      collation);
  for (const auto& w : writes) EXPECT_TRUE(filter.write(w).has_value());
  // close has to come before the output is looked at: the filter holds back an unfinished first
  // line and a possible beginning of the collation name, and hands them on only when it knows that
  // nothing follows.
  EXPECT_TRUE(filter.close().has_value());
  out.droppedHeader = filter.droppedHeader();
  out.replaced = filter.replaced();
  return out;
}

const std::string kHeader = "/*M!999999\\- enable the sandbox mode */ \n";

// The first line is dropped if it opens as a comment and holds 999999\-, which can be decided only
// once its line feed has arrived. Until then the line is held back, up to 4096 bytes; beyond that
// it passes as data. Hence the two long cases differ: over 5000 bytes without a line feed go
// through, while the same line with its line feed in the first write is dropped.
TEST(DumpFilter, DropsOnlyASandboxHeaderOnTheFirstLine) {
  const std::string body = "-- MariaDB dump\nCREATE TABLE t (a INT);\n";
  const std::string longLine(5000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string expected;
    bool dropped;
  } const cases[] = {
      {"header first", {kHeader + body}, body, true},
      {"header arriving in pieces", {"/*M!9999", "99\\- enable", " the sandbox mode */ \n", body}, body, true},
      {"header alone, stream ends", {kHeader}, "", true},
      {"header on the second line", {"-- dump\n" + kHeader + body}, "-- dump\n" + kHeader + body, false},
      {"another comment first", {"/*!40101 SET NAMES utf8mb4 */;\n" + body}, "/*!40101 SET NAMES utf8mb4 */;\n" + body, false},
      {"marker without the comment opener", {"-- 999999\\- x\n" + body}, "-- 999999\\- x\n" + body, false},
      {"marker only after the first line", {"/* first */\n/*M!999999\\- */\n"}, "/* first */\n/*M!999999\\- */\n", false},
      {"short stream without a line feed", {"/*M!999999\\- no newline"}, "/*M!999999\\- no newline", false},
      {"4096 bytes without a line feed are passed whole",
       {"/*M!999999\\- " + longLine, "\nrest\n"},
       "/*M!999999\\- " + longLine + "\nrest\n",
       false},
      {"a long first line that ends within the first write", {"/*M!999999\\- " + longLine + "\nrest\n"}, "rest\n", true},
      {"empty stream", {}, "", false},
  };
  for (const auto& c : cases) {
    // None of these texts holds the collation name, so both modes must give the same output.
    for (auto collation : {DumpFilter::Collation::Keep, DumpFilter::Collation::Replace}) {
      SCOPED_TRACE(c.name);
      Filtered f = runFilter(c.writes, collation);
      EXPECT_EQ(f.output, c.expected);
      EXPECT_EQ(f.droppedHeader, c.dropped);
    }
  }
}

TEST(DumpFilter, ReplacesTheCollationWhereverTheBlocksCutIt) {
  const std::string text = "CREATE TABLE a (x TEXT) COLLATE=utf8mb4_0900_ai_ci;\nINSERT INTO a VALUES ('utf8mb4_0900_ai_ci');\n";
  const std::string fixed =
      "CREATE TABLE a (x TEXT) COLLATE=utf8mb4_unicode_520_ci;\nINSERT INTO a VALUES ('utf8mb4_unicode_520_ci');\n";
  // Both ends are included, so the first or the second write is also empty once. The new name has
  // 22 bytes for the old one's 18, so the text cannot be patched in place.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    Filtered f = runFilter({text.substr(0, cut), text.substr(cut)}, DumpFilter::Collation::Replace);
    EXPECT_EQ(f.output, fixed);
    EXPECT_EQ(f.replaced, 2) << "each name counted once";
  }
  // One byte at a time: the carry never holds a whole name.
  std::vector<std::string> bytes;
  for (char c : kHeader + text) bytes.emplace_back(1, c);
  Filtered single = runFilter(bytes, DumpFilter::Collation::Replace);
  EXPECT_EQ(single.output, fixed);
  EXPECT_EQ(single.replaced, 2);
  EXPECT_TRUE(single.droppedHeader);

  // Byte 40 lies right after "utf8mb4_", inside the first name.
  Filtered kept = runFilter({text.substr(0, 40), text.substr(40)}, DumpFilter::Collation::Keep);
  EXPECT_EQ(kept.output, text) << "a MySQL target gets the dump unchanged";
  EXPECT_EQ(kept.replaced, 0);
}

TEST(DumpFilter, NamesAcrossTheBlockBoundaryAndBackToBack) {
  // A full block whose last bytes begin the name, as the export cuts it.
  std::string first(kDumpBlock, '-');
  // The name has 18 bytes: 9 end this block and the other 9, "900_ai_ci", open the next. The
  // second name follows a comma, and the third starts right where the second ends, so a match must
  // not use up a byte of its successor. The last one lacks its final i and has to come out
  // unchanged at close.
  first.replace(kDumpBlock - 9, 9, "utf8mb4_0");
  std::string second = "900_ai_ci,utf8mb4_0900_ai_ciutf8mb4_0900_ai_ci utf8mb4_0900_ai_c";
  Filtered f = runFilter({kHeader, first, second}, DumpFilter::Collation::Replace);
  EXPECT_EQ(f.replaced, 3) << "the unfinished name at the end is not one";
  EXPECT_EQ(f.output, std::string(kDumpBlock - 9, '-') +
                          "utf8mb4_unicode_520_ci,utf8mb4_unicode_520_ciutf8mb4_unicode_520_ci utf8mb4_0900_ai_c");
  // Three writes and the close make 4.
  EXPECT_LE(f.outputWrites, 4u) << "one output write per filter write";
}

TEST(DumpFilter, ReportsTheOutputsFailure) {
  int calls = 0;
  DumpFilter filter(
      [&](std::string_view) -> Status {
        ++calls;
        return fail(Error::plain("client gone"));
      },
      DumpFilter::Collation::Keep);
  EXPECT_TRUE(filter.write("no line feed yet").has_value()) << "held back, nothing written";
  EXPECT_EQ(calls, 0);
  // The line feed completes the first line, so this write is the first to reach the output, and
  // the output's error comes back through it unchanged.
  auto r = filter.write(" and now one\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "client gone");
}

}  // namespace
}  // namespace kv
