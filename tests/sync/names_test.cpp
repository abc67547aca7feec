/*
 * Checks how file names travel between systems: their encoding for the wire and back, the refusal
 * or adjustment of names the target cannot hold, the numbering of names that collide on Windows,
 * and the forms used for messages and temporary files. The last tests cover the content digests
 * taken from files and from memory. Most tests run a table of inputs against exact expected
 * strings, so a change of wording or of a length limit shows up here. The error texts depend on a
 * language setting that outlives a single call, which the shared fixture sets before each test.
 */
#include "sync/names.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "core/lang.hpp"
#include "support/support.hpp"

namespace kv {
namespace {

using namespace std::string_literals;

// Builds the wire form of a name that cannot travel as plain text: a zero byte, then the hex
// digits. The s suffix is needed, since a plain "\0" literal would convert to an empty string and
// lose the marker.
std::string hexForm(std::string_view digits) { return "\0"s + std::string(digits); }

// Expected messages are German unless a test switches. Because SetUp selects the language again
// for each test, one that ends in English does not affect the next.
class Names : public ::testing::Test {
 protected:
  void SetUp() override { setLang("de"); }
  void TearDown() override { setLang(""); }
};

TEST_F(Names, WireFormKeepsEveryLinuxNameIntact) {
  struct Case {
    std::string name;
    std::string wire;
  };
  // Valid UTF-8 passes unchanged; anything else goes as hex. A name that itself begins with a zero
  // byte must be encoded too, or the receiving side would take it for the hex form: zero, a, b, c
  // becomes 00616263.
  const std::vector<Case> cases = {
      {"photo.jpg", "photo.jpg"},
      {"Übersicht März.pdf", "Übersicht März.pdf"},
      {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80"},
      {"", ""},
      {"\x66\xff", hexForm("66ff")},                // Latin-1 byte
      {"\0abc"s, hexForm("00616263")},              // begins with a zero byte
      {"a\xc0\xaf", hexForm("61c0af")},             // overlong slash
      {"\xed\xa0\x80", hexForm("eda080")},          // encoded surrogate
      {"\xf4\x90\x80\x80", hexForm("f4908080")},    // beyond U+10FFFF
      {"cut\xe2\x82", hexForm("637574e282")},       // truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteName(c.name));
    EXPECT_EQ(toWire(c.name), c.wire);
    // Decoding has to give back the exact original bytes, so both directions are checked on each
    // row.
    auto back = fromWire(c.wire);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.name);
  }
}

TEST_F(Names, HexWireNamesDecodeInEitherLetterCase) {
  EXPECT_EQ(fromWire(hexForm("AbCd")).value(), "\xab\xcd");
  EXPECT_EQ(fromWire(hexForm("")).value(), "");
}

TEST_F(Names, UndecodableWireNamesFail) {
  // Three ways to fail: no hex digit at all, an odd number of digits, and a bad second digit in a
  // pair.
  for (const auto& wire : {hexForm("zz"), hexForm("abc"), hexForm("6g")}) {
    auto name = fromWire(wire);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().text(), "Name nicht dekodierbar");
  }
  // The error is made under German and read under English, so its text must be chosen when it is
  // asked for, not when the error is created.
  auto name = fromWire(hexForm("zz"));
  setLang("en");
  EXPECT_EQ(name.error().text(), "name cannot be decoded");
}

TEST_F(Names, LocalNameRefusesWhatTheSystemCannotHold) {
  struct Case {
    std::string wire;
    PathSystem system;
    std::string error;  // empty: accepted unchanged (after decoding)
  };
  const auto posix = PathSystem::Posix;
  const auto windows = PathSystem::Windows;
  // The checks apply to the decoded name, so 610062 is refused for the zero byte between a and b.
  // Messages show the name in its quoted form, which is why a single backslash appears doubled.
  const std::vector<Case> cases = {
      {"report.txt", posix, ""},
      {"report.txt", windows, ""},
      {"", posix, "unzulässiger Name \"\""},
      {".", windows, "unzulässiger Name \".\""},
      {"..", posix, "unzulässiger Name \"..\""},
      {"a/b", windows, "unzulässiger Name \"a/b\""},
      {hexForm("2e2e"), posix, "unzulässiger Name \"..\""},        // ".." hidden in the hex form
      {hexForm("612f62"), posix, "unzulässiger Name \"a/b\""},     // slash hidden in the hex form
      {hexForm("610062"), posix, "unzulässiger Name \"a\\x00b\""}, // zero byte inside
      {"a\\b", posix, ""},
      {"a\\b", windows, "unter Windows unzulässiger Name \"a\\\\b\""},
      {"c:d", posix, ""},
      {"c:d", windows, "unter Windows unzulässiger Name \"c:d\""},
      {"what?", windows, "unter Windows unzulässiger Name \"what?\""},
      {"tab\there", windows, "unter Windows unzulässiger Name \"tab\\there\""},
      {hexForm("66ff"), posix, ""},
      {hexForm("66ff"), windows, "unter Windows unzulässiger Name \"f\\xff\""},
      {"aux", windows, ""},        // adjusted by the sender, not refused here
      {"trailing.", windows, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteName(c.wire) + (c.system == windows ? " on Windows" : " on Linux"));
    auto name = localName(c.wire, c.system);
    if (c.error.empty()) {
      ASSERT_TRUE(name.has_value()) << name.error().text();
      // An accepted name comes back decoded: for 66ff on Posix that is the two raw bytes, not the
      // hex text.
      EXPECT_EQ(*name, fromWire(c.wire).value());
    } else {
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error().text(), c.error);
    }
  }
}

TEST_F(Names, LocalNameErrorsKeepTheLanguageTheyWereMadeIn) {
  setLang("en");
  EXPECT_EQ(localName("a:b", PathSystem::Windows).error().text(), "name \"a:b\" is not allowed on Windows");
  EXPECT_EQ(localName("..", PathSystem::Posix).error().text(), "invalid name \"..\"");
}

TEST_F(Names, WinSafeNameAdjustsForWindows) {
  // Lengths chosen around the limit of 240 code points. With ".tar", 236 + 60 + 4 = 300 is cut to
  // 236 + 4, keeping the extension. With the 25 character extension, 275 + 25 = 300 is simply cut
  // after 240, so only the letter b remains.
  const std::string a236(236, 'a'), b275(275, 'b'), c275(275, 'c');
  const std::string ext25 = "." + std::string(24, 'e');
  struct Case {
    std::string name;
    std::string safe;
  };
  // Device names match in any letter case, with an extension or a blank before it, and get a
  // leading underscore. Forbidden characters and each dot or blank at the end are replaced one for
  // one, and so is a byte that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"aux", "_aux"},
      {"AUX .txt", "_AUX .txt"},
      {"con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"com10", "com10"},
      {"com0", "com0"},
      {"CON.", "CON_"},  // the dot becomes "_" first, so no device name is left
      {"console", "console"},
      {"what?.txt", "what_.txt"},
      {"<>:\"/\\|?*", "_________"},
      {"line\nbreak\x7f", "line_break\x7f"},
      {"name...", "name___"},
      {"end. ", "end__"},
      {"  ", "__"},
      {"", "_"},
      {"\x66\xff", "f_"},
      {"Grüße", "Grüße"},
      {a236 + std::string(60, 'x') + ".tar", a236 + ".tar"},
      {b275 + ext25, (b275 + ext25).substr(0, 240)},
      {std::string(300, 'x'), std::string(240, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteName(c.name));
    EXPECT_EQ(winSafeName(c.name), c.safe);
  }
}

// Each umlaut takes two bytes in UTF-8. A limit in bytes would cut the 240 letter name, which is
// 480 bytes long, although it must stay as it is.
TEST_F(Names, WinSafeNameCountsCodePointsNotBytes) {
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "ä";
  std::string expected;
  for (int i = 0; i < 236; ++i) expected += "ä";
  EXPECT_EQ(winSafeName(umlauts + ".txt"), expected + ".txt");
  std::string exactly240;
  for (int i = 0; i < 240; ++i) exactly240 += "ö";
  EXPECT_EQ(winSafeName(exactly240), exactly240);
}

TEST_F(Names, ShortenedNameNeverEndsInADotOrBlank) {
  // Cut at 240 code points right after a blank: Windows would drop it.
  std::string name = std::string(239, 'a') + " " + std::string(60, 'b');
  // The end of the name has to be checked after the cut: the blank is harmless in the middle of
  // the input and becomes the last character only at position 240.
  std::string safe = winSafeName(name);
  EXPECT_EQ(safe, std::string(239, 'a') + "_");
}

TEST_F(Names, UniqueWinNameNumbersCollisionsInListingOrder) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> given;
  };
  // Names are made safe first and then compared without regard to case, so "x " turns into "x_"
  // and no longer collides with "x". The number goes before the last dot, which for ".BASHRC" is
  // the very start.
  const std::vector<Case> cases = {
      {{"Readme", "README", "readme."}, {"Readme", "README~2", "readme_"}},
      {{"a.txt", "A.TXT"}, {"a.txt", "A~2.TXT"}},
      {{"x", "X", "x "}, {"x", "X~2", "x_"}},
      {{"x", "X", "X"}, {"x", "X~2", "X~3"}},
      {{"a~2", "a", "A"}, {"a~2", "a", "A~3"}},  // a numbered name that already exists is skipped
      {{"a?", "a*", "a|"}, {"a_", "a_~2", "a_~3"}},
      {{"Ärger.txt", "ärger.TXT"}, {"Ärger.txt", "ärger~2.TXT"}},
      {{"ΣΟΦΙΑ", "σοφια"}, {"ΣΟΦΙΑ", "σοφια~2"}},
      {{"aux", "_aux"}, {"_aux", "_aux~2"}},
      {{".bashrc", ".BASHRC"}, {".bashrc", "~2.BASHRC"}},
  };
  for (const auto& c : cases) {
    // One set per listing carries the names already given from call to call; a fresh one per row
    // keeps the rows independent.
    UsedNames used;
    std::vector<std::string> given;
    for (const auto& n : c.names) given.push_back(uniqueWinName(n, used));
    EXPECT_EQ(given, c.given);
  }
}

TEST_F(Names, SimpleLowerCasing) {
  struct Case {
    std::string text;
    std::string lower;
  };
  // Each code point maps to one code point, though the byte length may shrink, as with the Kelvin
  // sign from three bytes to one. Invalid bytes stay. The literal with \xff is split because the B
  // after it would be read as part of the escape.
  const std::vector<Case> cases = {
      {"README.TXT", "readme.txt"},
      {"ÄÖÜ", "äöü"},
      {"ẞ", "ß"},
      {"İ", "i"},            // simple mapping: one code point
      {"\xe2\x84\xaa", "k"},  // Kelvin sign
      {"ΣΟΦΙΑ", "σοφια"},
      {"ЖУК", "жук"},
      {"ǅ", "ǆ"},  // title case
      {"Ａ", "ａ"},
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret
      {"A\xff" "B", "a\xff" "b"},
      {"ß", "ß"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerName(c.text), c.lower) << c.text;
}

TEST_F(Names, QuoteNameEscapesLikeAProgrammersString) {
  EXPECT_EQ(quoteName("plain"), "\"plain\"");
  EXPECT_EQ(quoteName("f\xff"), "\"f\\xff\"");
  EXPECT_EQ(quoteName("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoteName("t\tn\n\x01"), "\"t\\tn\\n\\x01\"");
  EXPECT_EQ(quoteName("März"), "\"März\"");
  // A valid but unprintable code point is shown by its number, here U+0085, while a byte outside
  // valid UTF-8 is shown as \xff.
  EXPECT_EQ(quoteName("\xc2\x85"), "\"\\u0085\"");
}

TEST_F(Names, TmpName) {
  EXPECT_EQ(tmpName("photo.jpg"), ".photo.jpg.kvpart");
  const std::string name200(200, 'n');
  EXPECT_EQ(tmpName(name200), "." + name200 + ".kvpart");

  const std::string name201(201, 'n');
  // Shares its first 200 bytes with the other name, so the temporary names differ only if the hash
  // covers the whole name. The hashed form has a fixed length of 4 + 20 + 7 = 31 bytes.
  const std::string other201 = std::string(200, 'n') + "m";
  std::string tmp = tmpName(name201);
  ContentHash hash;
  hash.update(name201);
  EXPECT_EQ(tmp, ".kv-" + hash.digest().substr(0, 20) + ".kvpart");
  EXPECT_NE(tmpName(other201), tmp);
  EXPECT_LT(tmpName(std::string(1000, 'z')).size(), 255u);
}

TEST_F(Names, HashFileMatchesSha256sum) {
  test::TempDir dir;
  std::string small = dir / "abc";
  test::writeFile(small, "abc");
  // The digest is the first 32 hex digits of the SHA-256, half its full length.
  EXPECT_EQ(hashFile(small), "ba7816bf8f01cfea414140de5dae2223");
  test::writeFile(dir / "empty", "");
  EXPECT_EQ(hashFile(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb924");

  // Several read blocks and a partial last one.
  std::string big;
  // Counting numbers keep the content from repeating block by block, so a block read twice or out
  // of order would change the digest.
  for (int i = 0; big.size() < 1536 * 1024 + 77; ++i) big += std::to_string(i) + ",";
  test::writeFile(dir / "big", big);
#ifdef _WIN32
  // No sha256sum here: the digest of the same bytes in one piece.
  ContentHash whole;
  whole.update(big);
  EXPECT_EQ(hashFile(dir / "big"), whole.digest());
#else
  auto sum = test::runProgram({"/usr/bin/sha256sum", dir / "big"});
  ASSERT_EQ(sum.exitCode, 0) << sum.err;
  EXPECT_EQ(hashFile(dir / "big"), sum.out.substr(0, 32));
#endif
}

TEST_F(Names, Xxh3DigestsAreTheCanonicalXxh128) {
  test::TempDir dir;
  // The values xxhsum -H2 prints.
  test::writeFile(dir / "abc", "abc");
  EXPECT_EQ(hashFile(dir / "abc", DigestKind::Xxh3), "06b05ab6733a618578af5f94892f3950");
  test::writeFile(dir / "empty", "");
  EXPECT_EQ(hashFile(dir / "empty", DigestKind::Xxh3), "99aa06d3014798d86001c324468d497f");

  // Read in several blocks, fed in one piece, and one object switched
  // between the two functions.
  std::string big;
  for (int i = 0; big.size() < 1536 * 1024 + 77; ++i) big += std::to_string(i) + ",";
  test::writeFile(dir / "big", big);
  ContentHash hash;
  hash.update(big);
  EXPECT_EQ(hash.digest(), hashFile(dir / "big"));
  // Resetting must drop the bytes hashed so far as well as switch the function; leftovers would
  // spoil the comparison below.
  hash.reset(DigestKind::Xxh3);
  hash.update(big.substr(0, 1000));
  hash.update(big.substr(1000));
  EXPECT_EQ(hash.digest(), hashFile(dir / "big", DigestKind::Xxh3));
  EXPECT_NE(hashFile(dir / "big", DigestKind::Xxh3), hashFile(dir / "big"));
}

TEST_F(Names, HashFileOfWhatCannotBeReadIsEmpty) {
  test::TempDir dir;
  // An empty string signals failure and cannot be mistaken for an empty file, which has a digest
  // of its own.
  EXPECT_EQ(hashFile(dir / "missing"), "");
  EXPECT_EQ(hashFile(dir.path()), "");  // a folder opens but cannot be read
}

}  // namespace
}  // namespace kv
