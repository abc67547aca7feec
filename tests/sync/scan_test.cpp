/*
 * Builds small trees in temporary folders, scans them with scanPath and compares either the whole
 * summary as text or single counters with what the tree must give. Sizes and times are set by
 * hand, so totals, newest time and ranking have one right answer. The scanned path is replaced by
 * a fixed word before comparing, because a temporary folder's name is not known beforehand. The
 * last tests also call the size table, the ranking and the extension function directly. Labels and
 * error texts follow the language, so the fixture sets German before each test.
 */
#include "sync/scan.hpp"

#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "core/lang.hpp"
#include "support/support.hpp"
#include "tree_helpers.hpp"

namespace kv {
namespace {

// The language outlives the test that sets it. TearDown also runs after a failed ASSERT, so a test
// may switch to English without cleaning up itself.
class Scan : public ::testing::Test {
 protected:
  void SetUp() override { setLang("de"); }
  void TearDown() override { setLang(""); }
};

// ASSERT needs a function that returns void. A failure leaves this helper only, and the calling
// test goes on.
void writeFileAt(const std::string& path, std::size_t size, std::int64_t seconds) {
  test::writeFile(path, std::string(size, 'x'));
  // Access time first, modification time second. The summary counts in nanoseconds, so
  // 1'700'000'000 seconds come back as 1700000000000000000.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The JSON form with the scanned path replaced by "ROOT", so that expected
// summaries can be written out in full.
std::string summaryJson(const ScanSummary& sum, const std::string& root) {
  std::string out = json::encode(sum);
  // Each search starts again from the front, so root must not be empty: an empty string is found
  // at once every time and the loop would not end.
  for (auto at = out.find(root); at != std::string::npos; at = out.find(root)) out.replace(at, root.size(), "ROOT");
  return out;
}

// Six files count: 1 + 10 + 30 + 5 + 7 + 2 = 55 bytes. The two 99-byte files are left out, one by
// the given pattern and one by the default excludes. They are also newer than README, so a leak
// would show in "newest" as well as in the bytes. The four subfolders count, the root does not.
TEST_F(Scan, SummarisesAFolder) {
  test::TempDir dir;
  for (const char* sub : {"mysql", "web", "logs", "empty"}) test::makeDirs(dir / sub);
  writeFileAt(dir / "ibdata1", 1, 1'000);
  writeFileAt(dir / "mysql/ibdata1", 10, 2'000);
  writeFileAt(dir / "web/archive.tar.gz", 30, 3'000);
  writeFileAt(dir / "web/README", 5, 1'700'000'000);
  writeFileAt(dir / "web/x.verylongext", 7, 4'000);
  writeFileAt(dir / "web/.profile", 2, 5'000);
  writeFileAt(dir / "logs/a.log", 99, 1'800'000'000);
  writeFileAt(dir / "x.kvpart", 99, 1'800'000'000);
  // The link points to a real folder on purpose: a scan that followed it would count web's 44
  // bytes twice.
  ASSERT_EQ(::symlink("web", (dir / "link").c_str()), 0);
  test::makeFifo(dir / "pipe");

  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ScanSummary sum = scanPath(dir.path(), {.excludes = {"*.log"}, .defaultExcludes = true},
                             [&](std::int64_t files, std::int64_t bytes) { calls.emplace_back(files, bytes); });
  EXPECT_EQ(summaryJson(sum, dir.path()),
            R"j({"path":"ROOT","exists":true,"dir":true,"files":6,"bytes":55,"dirs":4,"links":1,"links_skip":0,)j"
            R"j("specials":1,"junctions":0,"unreadable":0,"excluded":2,"renamed":0,"long_paths":0,)j"
            R"j("newest":1700000000000000000,)j"
            R"j("largest":[{"name":"web/archive.tar.gz","bytes":30,"files":1},{"name":"mysql/ibdata1","bytes":10,"files":1},)j"
            R"j({"name":"web/x.verylongext","bytes":7,"files":1},{"name":"web/README","bytes":5,"files":1},)j"
            R"j({"name":"web/.profile","bytes":2,"files":1}],)j"
            R"j("top":[{"name":"web","bytes":44,"files":4},{"name":"mysql","bytes":10,"files":1},)j"
            R"j({"name":"(Dateien direkt im Ordner)","bytes":1,"files":1}],)j"
            R"j("types":[{"name":".gz","bytes":30,"files":1},{"name":"(ohne Endung)","bytes":25,"files":5}],)j"
            R"j("db":["MySQL/MariaDB in (Quellordner)","MySQL/MariaDB in mysql"]})j"
            "\n");
  ASSERT_FALSE(calls.empty());
  // How often progress is reported is left open; only the last report is fixed, and it must carry
  // the final totals, here 6 and 55.
  EXPECT_EQ(calls.back(), std::make_pair(sum.files, sum.bytes));
  // The summary travels in the agent's scan reply.
  auto decoded = decode<ScanSummary>(json::encode(sum));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, sum);
}

TEST_F(Scan, WhatIsNotAFolder) {
  test::TempDir dir;
  writeFileAt(dir / "single.bin", 3, 1'234);
  test::makeFifo(dir / "pipe");
  test::makeDirs(dir / "empty");
  struct Case {
    std::string path;
    ScanOptions options;
    std::string expected;
  };
  const std::string zeros =
      R"("files":0,"bytes":0,"dirs":0,"links":0,"links_skip":0,"specials":0,"junctions":0,"unreadable":0,)"
      R"("excluded":0,"renamed":0,"long_paths":0,"newest":0)";
  // A path that cannot be scanned gives a summary with err set and zero counters. In the last case
  // the folder is fine and only the pattern is invalid, so exists and dir stay true beside the
  // error.
  const std::vector<Case> cases = {
      {dir / "single.bin", {},
       R"({"path":"ROOT/single.bin","exists":true,"dir":false,"files":1,"bytes":3,"dirs":0,"links":0,)"
       R"("links_skip":0,"specials":0,"junctions":0,"unreadable":0,"excluded":0,"renamed":0,"long_paths":0,)"
       R"("newest":1234000000000,"largest":[{"name":"single.bin","bytes":3,"files":1}]})"},
      {dir / "empty", {}, R"({"path":"ROOT/empty","exists":true,"dir":true,)" + zeros + "}"},
      {dir / "missing", {}, R"({"path":"ROOT/missing","exists":false,"dir":false,"err":"nicht gefunden",)" + zeros + "}"},
      {dir / "pipe", {},
       R"({"path":"ROOT/pipe","exists":true,"dir":false,"err":"weder Datei noch Ordner",)" + zeros + "}"},
      {dir / "empty", {.excludes = {"[z-a]"}},
       R"({"path":"ROOT/empty","exists":true,"dir":true,"err":"ungültiges Ausschluss-Muster \"[z-a]\"",)" + zeros +
           "}"},
  };
  for (const auto& c : cases) {
    bool called = false;
    auto sum = scanPath(c.path, c.options, [&](std::int64_t, std::int64_t) { called = true; });
    EXPECT_EQ(summaryJson(sum, dir.path()), c.expected + "\n") << c.path;
    // Progress is reported for a folder that is really walked, even an empty one. The single file
    // counts as one file but gives no report.
    EXPECT_EQ(called, c.path == dir / "empty" && c.options.excludes.empty()) << c.path;
  }
}

// The paths have 243 and 240 code points below the root, and only the first is too long. Counted
// in bytes they would be 481 and 475, and both would be.
TEST_F(Scan, WindowsTargetCountsRenamesAndLongPaths) {
  test::TempDir dir;
  std::string umlauts;
  for (int i = 0; i < 120; ++i) umlauts += "ä";  // 120 code points in 240 bytes
  test::makeDirs(dir / umlauts);
  writeFileAt(dir / umlauts + "/" + umlauts.substr(0, 236) + ".txt", 1, 1);  // 120 + 1 + 118 + 4 code points
  writeFileAt(dir / umlauts + "/" + umlauts.substr(0, 230) + ".txt", 1, 1);  // 240 code points exactly
  writeFileAt(dir / "Foo", 1, 1);
  writeFileAt(dir / "foo", 1, 1);
  ASSERT_EQ(::symlink("Foo", (dir / "link").c_str()), 0);
  struct Case {
    ScanOptions options;
    std::int64_t renamed, longPaths, links, linksSkip;
  };
  // The same tree is scanned twice. With both options set, Foo and foo clash and count as one
  // rename, not two, and the link moves from links to linksSkip.
  const std::vector<Case> cases = {
      {{}, 0, 0, 1, 0},
      {{.targetWindows = true, .systemsDiffer = true}, 1, 1, 0, 1},
  };
  for (const auto& c : cases) {
    auto sum = scanPath(dir.path(), c.options, {});
    EXPECT_EQ(sum.files, 4);
    EXPECT_EQ(sum.renamed, c.renamed);
    EXPECT_EQ(sum.longPaths, c.longPaths);
    EXPECT_EQ(sum.links, c.links);
    EXPECT_EQ(sum.linksSkip, c.linksSkip);
  }
}

TEST_F(Scan, ProblemsKeepTheFirstFiveErrors) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (char c = 'a'; c <= 'g'; ++c) {
    test::makeDirs(dir / std::string(1, c));
    ASSERT_EQ(::chmod((dir / std::string(1, c)).c_str(), 0), 0);
  }
  // Permission bits do not stop root, so with full rights no folder would be unreadable. The
  // counter goes on to seven while the list of texts ends after five.
  std::string seen = test::runUnprivileged([&] {
    auto sum = scanPath(dir.path(), {}, {});
    std::string out = std::to_string(sum.unreadable) + " " + std::to_string(sum.dirs) + "\n";
    for (const auto& p : sum.problems) out += p + "\n";
    return out;
  });
  EXPECT_EQ(seen,
            "7 7\n"
            "Ordner nicht lesbar: a (Zugriff verweigert)\n"
            "Ordner nicht lesbar: b (Zugriff verweigert)\n"
            "Ordner nicht lesbar: c (Zugriff verweigert)\n"
            "Ordner nicht lesbar: d (Zugriff verweigert)\n"
            "Ordner nicht lesbar: e (Zugriff verweigert)\n");
}

TEST_F(Scan, TablesAreCapped) {
  // With room for two keys, a and b get in. c and d come too late and share one entry of 4 + 16 =
  // 20, while a, already known, still grows to 1 + 8 = 9.
  SizeTable table(2);
  for (const auto& [key, bytes] : std::vector<std::pair<std::string, std::int64_t>>{
           {"a", 1}, {"b", 2}, {"c", 4}, {"a", 8}, {"d", 16}})
    table.add(key, bytes);
  EXPECT_EQ(topN(table.items(), 6), (std::vector<SizedItem>{{"(sonstige)", 20, 2}, {"a", 9, 2}, {"b", 2, 1}}));

  // The type table of a real scan takes 4,000 extensions; the rest count together.
  test::TempDir dir;
  for (int i = 0; i < 4'002; ++i) {
    std::string name = fmt::format("f{:04}.x{:04}", i, i);
    // Only the two files past the cap have content, so the shared entry holds 2 x 1'000 bytes and
    // leads the list. The others tie at zero and are ordered by name.
    test::writeFile(dir / name, i < 4'000 ? "" : std::string(1'000, 'x'));
  }
  auto sum = scanPath(dir.path(), {}, {});
  ASSERT_EQ(sum.types.size(), 6u);
  EXPECT_EQ(sum.types[0], (SizedItem{"(sonstige)", 2'000, 2}));
  EXPECT_EQ(sum.types[1], (SizedItem{".x0000", 0, 1}));
}

TEST_F(Scan, TopNSortsBySizeThenName) {
  SizeMap table;
  // a and b tie at 5 bytes, so the name decides. Asking for more than there is gives all four.
  for (const auto& item : std::vector<SizedItem>{{"b", 5, 1}, {"c", 9, 2}, {"a", 5, 3}, {"d", 1, 1}})
    table[item.name] = item;
  EXPECT_EQ(topN(table, 3), (std::vector<SizedItem>{{"c", 9, 2}, {"a", 5, 3}, {"b", 5, 1}}));
  EXPECT_EQ(topN(table, 9).size(), 4u);
  EXPECT_TRUE(topN({}, 6).empty());
}

TEST_F(Scan, ExtensionKeys) {
  // Up to seven characters after the last dot make an extension, in lower case, umlauts included;
  // eight are too many. A dot that only starts the name does not count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"archive.tar.gz", ".gz"},   {"README", "(ohne Endung)"},   {"x.verylongext", "(ohne Endung)"},
      {".profile", "(ohne Endung)"}, {"PHOTO.JPG", ".jpg"},       {"x.abcdefg", ".abcdefg"},
      {"x.abcdefgh", "(ohne Endung)"}, {"ÄRGER.ÄÖ", ".äö"},       {"trailing.", "."},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(extensionKey(name), key) << name;
  setLang("en");
  EXPECT_EQ(extensionKey("README"), "(no extension)");
}

}  // namespace
}  // namespace kv
