/*
 * Pins down what exclude patterns match, from the translated regular expression up to complete
 * filters. Most tests build a filter with newFilter from operator patterns, anchored entries and a
 * case flag, then ask excluded about an entry's name together with its path below the source root.
 * Others check the text of errors, the anchored entries chosen for a source root, and one filter
 * shared by two threads. The language set by setLang is shared state, so the test that changes it
 * sets it again at its end.
 */
#include "sync/filter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/lang.hpp"

namespace kv {
namespace {

struct Probe {
  std::string rel;   // path below the source root; the name is its last element
  bool excluded;
};

struct FilterCase {
  std::vector<std::string> patterns;
  // True ignores letter case, umlauts included, and lets a backslash in a pattern stand for a
  // slash; false keeps the backslash an ordinary character.
  bool ci;
  std::vector<Probe> probes;
};

// Without a slash the whole path is the name; "x/y/a.log" gives "a.log". The result borrows the
// text of rel, which must outlive it.
std::string_view lastElement(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

TEST(Filter, PatternsExcludeWhatTheOperatorMeant) {
  // A leading slash ties a pattern to the source root: "/build/out" misses "x/build/out", while
  // "build/out" matches it. A trailing slash is ignored, and a match covers just the entry itself,
  // so "cache/" does not report "cache/file". "?" takes one character, be it a two-byte "ü" or a
  // stray byte that is not UTF-8. Patterns that are blank or consist of slashes match nothing,
  // rather than everything.
  const std::vector<FilterCase> cases = {
      {{"*.log"}, false, {{"a.log", true}, {"x/y/a.log", true}, {"a.log.1", false}, {"log", false}}},
      {{"cache/"}, false, {{"cache", true}, {"www/cache", true}, {"cachex", false}, {"cache/file", false}}},
      {{"/build/out"}, false, {{"build/out", true}, {"x/build/out", false}, {"build/output", false}}},
      {{"build/out"}, false, {{"build/out", true}, {"x/build/out", true}, {"xbuild/out", false}}},
      {{"src/**/*.o"}, false, {{"src/a.o", true}, {"src/x/y/a.o", true}, {"lib/src/a.o", true}, {"src/a.c", false}}},
      {{"**"}, false, {{"a", true}, {"a/b/c", true}, {"new\nline", true}}},
      {{"logs/*"}, false, {{"logs/a", true}, {"logs/a/b", false}}},
      {{"[!a]bc"}, false, {{"xbc", true}, {"abc", false}, {"äbc", true}}},
      {{"[^a]bc"}, false, {{"xbc", true}, {"abc", false}}},
      {{"[a-c]?.txt"}, false, {{"bz.txt", true}, {"bä.txt", true}, {"dz.txt", false}, {"b.txt", false}}},
      {{"[abc"}, false, {{"[abc", true}, {"a", false}}},
      {{"[]x]"}, false, {{"[]x]", true}, {"x", false}}},
      {{"a+b(c)|{d}$^.txt"}, false, {{"a+b(c)|{d}$^.txt", true}, {"aab(c)|{d}$^xtxt", false}}},
      {{"*.kvpart"}, false, {{".x.kvpart", true}, {"f\xff.kvpart", true}, {"x.kvpart.1", false}}},
      {{"?"}, false, {{"\xff", true}, {"ü", true}, {"ab", false}}},
      {{"*"}, false, {{"line\nbreak", true}}},
      {{"   ", "///", ""}, false, {{"a", false}, {"x/y", false}}},
      {{"*.JPG"}, true, {{"photo.jpg", true}, {"PHOTO.JPG", true}, {"photo.jpeg", false}}},
      {{"*.JPG"}, false, {{"photo.jpg", false}, {"photo.JPG", true}}},
      {{"tmp\\old"}, true, {{"tmp/old", true}, {"x/TMP/Old", true}, {"tmpold", false}}},
      {{"tmp\\old"}, false, {{"tmp\\old", true}, {"tmp/old", false}}},
      {{"ÄRGER.txt"}, true, {{"ärger.TXT", true}}},
      {{"  *.bak  ", "/secret/"}, false, {{"x.bak", true}, {"secret", true}, {"a/secret", false}}},
      {{"*.log", "*.tmp", "/a/b", "c/d"}, false, {{"x.tmp", true}, {"a/b", true}, {"z/c/d", true}, {"x/a/b", false}}},
  };
  for (const auto& c : cases) {
    auto filter = newFilter(c.patterns, {}, c.ci);
    // Stops the test here, since the probes below dereference the filter.
    ASSERT_TRUE(filter.has_value()) << filter.error().text();
    for (const auto& probe : c.probes) {
      EXPECT_EQ(filter->excluded(lastElement(probe.rel), probe.rel), probe.excluded)
          << "patterns[0]=" << (c.patterns.empty() ? "" : c.patterns[0]) << " ci=" << c.ci << " rel=" << probe.rel;
    }
  }
}

TEST(Filter, GlobTranslation) {
  EXPECT_EQ(globToRegex("*.log", "", false), "^[^/]*\\.log$");
  EXPECT_EQ(globToRegex("src/**/*.o", "(?:.*/)?", false), "^(?:.*/)?src/(?:.*/)?[^/]*\\.o$");
  EXPECT_EQ(globToRegex("a**", "", true), "(?i)^a.*$");
  EXPECT_EQ(globToRegex("[!a\\[]", "", false), "^[^a\\\\\\[]$");
  EXPECT_EQ(globToRegex("[abc", "", false), "^\\[abc$");
}

TEST(Filter, InvalidPatternFailsTheWholeFilter) {
  setLang("de");
  // The valid "*.log" does not rescue the filter. "[!]" is an error, whereas the unclosed "[abc"
  // is taken literally. The message must quote the pattern as typed, with the blanks around "
  // [z-a] ".
  for (const std::string bad : {" [z-a] ", "[!]"}) {
    auto filter = newFilter({"*.log", bad}, {}, false);
    ASSERT_FALSE(filter.has_value()) << bad;
    EXPECT_EQ(filter.error().text(), "ungültiges Ausschluss-Muster \"" + bad + "\"");
  }
  setLang("en");
  EXPECT_EQ(newFilter({"[z-a]"}, {}, false).error().text(), "invalid exclude pattern \"[z-a]\"");
  setLang("");
  EXPECT_FALSE(compileGlob("[z-a]", "", false).has_value());
}

// Even a ".kvpart" name passes: a default-constructed filter carries no built-in pattern.
TEST(Filter, EmptyFilterExcludesNothing) {
  Filter none;
  EXPECT_FALSE(none.excluded("a.kvpart", "a.kvpart"));
}

TEST(Filter, DefaultAnchoredDependsOnTheSourceRoot) {
  struct Case {
    std::string root;
    PathSystem system;
    std::vector<std::string> anchored;
  };
  // Compared as whole vectors below, so the order of the entries counts too.
  const std::vector<std::string> linuxRoot = {"proc",      "sys",      "dev",     "run",      "tmp",     "mnt",
                                              "media",     "lost+found", "swapfile", "swap.img", "var/run", "var/lock"};
  const std::vector<std::string> windowsRoot = {"pagefile.sys", "hiberfil.sys", "swapfile.sys",
                                                "DumpStack.log.tmp", "System Volume Information", "$Recycle.Bin",
                                                "$WinREAgent", "Recovery", "Config.Msi"};
  const auto posix = PathSystem::Posix;
  const auto windows = PathSystem::Windows;
  // Entries are given relative to the source root: for "/var", "var/run" and "var/lock" shrink to
  // "run" and "lock", and the rest fall away. Doubled or trailing slashes and ".." must not change
  // the answer, so "/var/www/../" counts as "/var". On Windows the root of a drive or of a network
  // share gets the list, a folder below it gets none.
  const std::vector<Case> cases = {
      {"/", posix, linuxRoot},
      {"//", posix, linuxRoot},
      {"/var", posix, {"run", "lock"}},
      {"/var/", posix, {"run", "lock"}},
      {"/var/www/../", posix, {"run", "lock"}},
      {"/var/www", posix, {}},
      {"/proc", posix, {}},
      {"/srv", posix, {}},
      {"var", posix, {}},
      {"C:\\", windows, windowsRoot},
      {"c:", windows, windowsRoot},
      {"D:\\\\/", windows, windowsRoot},
      {"\\\\server\\share\\", windows, windowsRoot},
      {"C:\\Users", windows, {}},
      {"\\\\server\\share\\data", windows, {}},
      {"/", windows, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultAnchored(c.root, c.system), c.anchored) << c.root;
}

TEST(Filter, AnchoredDefaultsOnlyAtTheSourceRoot) {
  auto onLinux = newFilter({std::string(kDefaultExcludePattern)}, defaultAnchored("/", PathSystem::Posix), false);
  ASSERT_TRUE(onLinux.has_value());
  EXPECT_TRUE(onLinux->excluded("proc", "proc"));
  EXPECT_TRUE(onLinux->excluded("run", "var/run"));
  EXPECT_TRUE(onLinux->excluded("lost+found", "lost+found"));
  // Same name as the excluded entry, but deeper in the tree: an anchored entry is compared with
  // the whole path.
  EXPECT_FALSE(onLinux->excluded("proc", "home/anna/proc"));
  EXPECT_FALSE(onLinux->excluded("running", "var/running"));
  EXPECT_FALSE(onLinux->excluded("PROC", "PROC"));
  EXPECT_TRUE(onLinux->excluded(".a.kvpart", "home/.a.kvpart"));

  // No operator patterns here, so the anchored entries alone decide, with letter case ignored.
  auto onWindows = newFilter({}, defaultAnchored("C:\\", PathSystem::Windows), true);
  ASSERT_TRUE(onWindows.has_value());
  EXPECT_TRUE(onWindows->excluded("pagefile.sys", "pagefile.sys"));
  EXPECT_TRUE(onWindows->excluded("PAGEFILE.SYS", "PAGEFILE.SYS"));
  EXPECT_TRUE(onWindows->excluded("$RECYCLE.BIN", "$RECYCLE.BIN"));
  EXPECT_TRUE(onWindows->excluded("System Volume Information", "system volume information"));
  EXPECT_FALSE(onWindows->excluded("pagefile.sys", "Users/pagefile.sys"));
}

// Both threads query the same filter object without a lock, so excluded must give right answers
// under concurrent calls.
TEST(Filter, OneFilterServesSeveralThreads) {
  auto filter = newFilter({"*.log", "/cache", "a/**/b"}, {"tmp"}, true).value();
  auto check = [&filter] {
    // Each wrong answer adds one, so a correct run returns 0 out of 60000 queries per thread.
    int wrong = 0;
    for (int i = 0; i < 20000; ++i) {
      wrong += !filter.excluded("x.LOG", "d/x.LOG");
      wrong += filter.excluded("x.txt", "d/x.txt");
      wrong += !filter.excluded("TMP", "TMP");
    }
    return wrong;
  };
  int wrongOther = 0;
  std::thread other([&] { wrongOther = check(); });
  int wrongHere = check();
  // The join must come before wrongOther is read, as the other thread writes it.
  other.join();
  EXPECT_EQ(wrongHere + wrongOther, 0);
}

}  // namespace
}  // namespace kv
