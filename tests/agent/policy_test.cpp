/*
 * Checks how the text of a requested path becomes an allowed absolute path, from pure text rules
 * up to links on a real disk. The text functions take the path system as an argument, so Windows
 * and Posix rules are tested on either platform; the tests that need the running system's home or
 * file tree are split by _WIN32. Environment and language belong to the whole process, so tests
 * change them through guards that restore the old value. The jail tests build a shared folder with
 * links leading out, create a Policy on it and then compare what resolve, hold and the lookups of
 * the nearest existing folder answer.
 */
#include "agent/policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/lang.hpp"
#include "support/support.hpp"
#include "sys/places.hpp"
#include "sys/sys.hpp"

namespace kv {
namespace {

using test::TempDir;
constexpr auto Posix = PathSystem::Posix;
constexpr auto Windows = PathSystem::Windows;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so it must outlive the guard; a string literal does. The
  // old value is copied before the change, because setting a variable may invalidate what getenv
  // returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value);
  }
  // A variable that was not set before is removed again rather than left behind empty.
  ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // A null value means remove. On Windows that is done by assigning an empty value, so a variable
  // cannot be set to empty there.
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");
#else
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
#endif
  }
  const char* name_;
  std::optional<std::string> old_;
};

// The old language is read in the initializer list, before the body switches it. Guards in one
// scope are undone in reverse order, so nesting de and en ends with the language from before both.
class ScopedLang {
 public:
  explicit ScopedLang(std::string_view lang) : old_(currentLang()) { setLang(lang); }
  ~ScopedLang() { setLang(old_); }

 private:
  std::string old_;
};

TEST(PathLexical, CleanPath) {
  struct Case {
    PathSystem sys;
    const char* in;
    const char* out;
  };
  // A surplus ".." is dropped at a root but kept at the front of a relative path: a/../../b loses
  // a and keeps one step up, giving ../b. On Windows slashes become backslashes, the drive letter
  // keeps its case, and server plus share act as a root that ".." cannot climb above.
  for (const Case& c : std::vector<Case>{
           {Posix, "", "."},
           {Posix, "/", "/"},
           {Posix, "//", "/"},
           {Posix, "/srv//data/./x/", "/srv/data/x"},
           {Posix, "/srv/data/../../..", "/"},
           {Posix, "a/../../b", "../b"},
           {Posix, "./a/.", "a"},
           {Windows, "C:\\", "C:\\"},
           {Windows, "c:/Users//Anna/", "c:\\Users\\Anna"},
           {Windows, "D:\\Share\\..\\..\\x", "D:\\x"},
           {Windows, "\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
           {Windows, "\\\\server\\share\\..", "\\\\server\\share\\"},
           {Windows, "sub\\..\\..\\etc", "..\\etc"},
       })
    EXPECT_EQ(cleanPath(c.in, c.sys), c.out) << c.in;
}

TEST(PathLexical, AbsoluteJoinAndParent) {
  EXPECT_TRUE(isAbsolutePath("/x", Posix));
  EXPECT_FALSE(isAbsolutePath("x/y", Posix));
  EXPECT_FALSE(isAbsolutePath("C:\\x", Posix));
  EXPECT_TRUE(isAbsolutePath("C:\\x", Windows));
  EXPECT_TRUE(isAbsolutePath("c:/x", Windows));
  EXPECT_TRUE(isAbsolutePath("\\\\server\\share", Windows));
  EXPECT_FALSE(isAbsolutePath("C:x", Windows));  // relative to the drive's current folder
  EXPECT_FALSE(isAbsolutePath("\\x", Windows));  // no drive
  EXPECT_FALSE(isAbsolutePath("/x", Windows));

  EXPECT_EQ(joinPath("/srv/share", "new/folder", Posix), "/srv/share/new/folder");
  // Joining cleans the result but does not confine it: ".." leaves the base folder. Keeping a
  // request inside the jail is therefore a separate check on the joined path.
  EXPECT_EQ(joinPath("/srv/share", "../etc", Posix), "/srv/etc");
  EXPECT_EQ(joinPath("D:\\Share", "a/b", Windows), "D:\\Share\\a\\b");

  struct Case {
    PathSystem sys;
    const char* in;
    const char* parent;
  };
  // The parent of a root is the root itself, so a loop that climbs upwards has to stop when the
  // path no longer changes.
  for (const Case& c : std::vector<Case>{
           {Posix, "/a/b", "/a"},
           {Posix, "/a", "/"},
           {Posix, "/", "/"},
           {Posix, "a", "."},
           {Windows, "C:\\a\\b", "C:\\a"},
           {Windows, "C:\\a", "C:\\"},
           {Windows, "C:\\", "C:\\"},
           {Windows, "\\\\srv\\share\\x", "\\\\srv\\share\\"},
           {Windows, "\\\\srv\\share", "\\\\srv\\share"},
       })
    EXPECT_EQ(parentPath(c.in, c.sys), c.parent) << c.in;
}

TEST(WithinPath, ComparesWholeElementsAndIgnoresCaseOnWindows) {
  struct Case {
    PathSystem sys;
    const char* path;
    const char* root;
    bool within;
  };
  // The row with /srv/data2 begins with the text of the root yet is a sibling, so a plain prefix
  // comparison would be wrong. Paths are cleaned first: /srv/data/../etc becomes /srv/etc and
  // falls outside. Ignoring case on Windows has to cover letters beyond ASCII, as the umlaut row
  // shows.
  for (const Case& c : std::vector<Case>{
           {Posix, "/", "/", true},
           {Posix, "/srv", "/", true},
           {Posix, "/srv/data", "/srv/data", true},
           {Posix, "/srv/data/", "/srv/data", true},
           {Posix, "/srv/data/x", "/srv/data/", true},
           {Posix, "/srv/data2", "/srv/data", false},
           {Posix, "/srv", "/srv/data", false},
           {Posix, "/srv/data/../etc", "/srv/data", false},
           {Posix, "/SRV/data/x", "/srv/data", false},
           {Windows, "d:\\share\\Sub", "D:\\Share", true},
           {Windows, "D:/SHARE", "d:\\share", true},
           {Windows, "D:\\Share2", "D:\\Share", false},
           {Windows, "c:\\anything", "C:\\", true},
           {Windows, "E:\\Share", "D:\\Share", false},
           {Windows, "D:\\ÜBERGABE\\Ärger", "d:\\übergabe", true},
       })
    EXPECT_EQ(withinPath(c.path, c.root, c.sys), c.within) << c.path << " in " << c.root;
}

TEST(IsFsRootFor, Table) {
  struct Case {
    const char* path;
    PathSystem system;
    bool root;
  };
  // A network share does not count as a root here, although parentPath does not climb above one. A
  // bare drive such as D: does count, and a lone slash is no root under Windows rules because it
  // names no drive.
  for (const Case& c : std::vector<Case>{
           {"/", Posix, true},
           {"//", Posix, true},
           {"/srv", Posix, false},
           {"C:\\", Windows, true},
           {"D:", Windows, true},
           {"c:/", Windows, true},
           {"C:\\Users", Windows, false},
           {"\\\\server\\share", Windows, false},
           {"/", Windows, false},
           {"C:\\", Posix, false},
       })
    EXPECT_EQ(isFsRootFor(c.path, c.system), c.root) << c.path << (c.system == Windows ? " windows" : " posix");
}

#ifndef _WIN32
// The running system's rules on Linux; the Windows build has its own below.
TEST(ExpandHome, OnlyTheOwnHome) {
  ScopedEnv home("HOME", "/home/anna");
  EXPECT_EQ(homeDir(), "/home/anna");
  EXPECT_EQ(expandHome("~", Posix), "/home/anna");
  EXPECT_EQ(expandHome("~/data/x", Posix), "/home/anna/data/x");
  // On Posix a backslash is an ordinary character in a name, so this is a file called "~\data" and
  // not a path below the home folder. Windows rules treat the same text as home plus data and turn
  // all separators.
  EXPECT_EQ(expandHome("~\\data", Posix), "~\\data");
  EXPECT_EQ(expandHome("~\\data", Windows), "\\home\\anna\\data");
  // Another user's home is not looked up; the text stays as it is and would be taken as a relative
  // name.
  EXPECT_EQ(expandHome("~bob/x", Posix), "~bob/x");
  EXPECT_EQ(expandHome("/x/~", Posix), "/x/~");
}

TEST(PolicyResolve, WithoutJailRelativePathsLandInHome) {
  ScopedEnv home("HOME", "/home/anna");
  Policy open;
  struct Case {
    const char* in;
    const char* out;
  };
  // The third row shows the order of steps: blanks are trimmed, ~ becomes /home/anna, and
  // /home/anna/x/../y is cleaned to /home/anna/y. In the last row two steps up from /home/anna
  // already reach the root, and the third has no effect.
  for (const Case& c : std::vector<Case>{
           {"data", "/home/anna/data"},
           {"~", "/home/anna"},
           {"  ~/x/../y  ", "/home/anna/y"},
           {"/etc//passwd", "/etc/passwd"},
           {"../../..", "/"},
       }) {
    auto r = open.resolve(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.out);
  }
}

#endif

TEST(PolicyResolve, MissingPath) {
  Policy open;
  for (const char* in : {"", "   ", " \t\n"}) {
    ScopedLang de("de");
    auto r = open.resolve(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Pfad fehlt");
    // The same error object, made under German, now reads in English: this text is chosen when it
    // is asked for, not when the error arises.
    ScopedLang en("en");
    EXPECT_EQ(r.error().text(), "path is missing");
  }
}

#ifndef _WIN32
// A shared folder with links that lead out of it, next to a folder outside.
class JailTree : public ::testing::Test {
 protected:
  // The links cover the separate ways out: an existing target, one that is not there yet, a
  // relative climb, and a link to another link. The link inner is the counterpart that must remain
  // usable.
  void SetUp() override {
    jail = dir / "share";
    outside = dir / "outside";
    test::makeDirs(jail + "/sub");
    test::makeDirs(outside);
    test::writeFile(outside + "/passwd", "secret");
    link(outside, "out");                          // existing target outside
    link(outside + "/not-yet", "dangling");        // target outside that does not exist yet
    link("../outside", "relative");                // relative link climbing out
    link(jail + "/sub", "inner");                  // stays inside
    link(jail + "/dangling", "chain");             // through the dangling link
  }
  // Takes the target first, like symlink. A failed ASSERT returns from this helper only, so SetUp
  // carries on with the next link, but the test is marked as failed.
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (jail + "/" + name).c_str()), 0) << name;
  }
  TempDir dir;
  std::string jail, outside;
};

TEST_F(JailTree, RefusesEveryWayOutAndKeepsTheRequestedSpelling) {
  // Puts the home folder outside the jail, so the ~ rows must be refused for where they lead.
  ScopedEnv home("HOME", outside.c_str());
  auto policy = Policy::create(jail, true, false);
  ASSERT_TRUE(policy) << policy.error().text();
  EXPECT_EQ(policy->jail(), jail);
  EXPECT_FALSE(policy->allowRecv());

  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
  };
  // In the row sub/../../etc cleaning alone leads out of share. The dangling rows are refused
  // although nothing exists at the target, since a file created through the link would land
  // outside. The share2 row has the jail's path as a text prefix without lying in it.
  for (const Case& c : std::vector<Case>{
           {"new/folder", jail + "/new/folder"},
           {"sub", jail + "/sub"},
           {"", std::nullopt},
           {".", jail},
           {jail + "/", jail},
           {"inner/x", jail + "/inner/x"},  // not resolved in the answer
           {"sub/../../etc", std::nullopt},
           {"..", std::nullopt},
           {"out/passwd", std::nullopt},
           {"out/missing/x", std::nullopt},
           {"out", std::nullopt},
           {"dangling", std::nullopt},
           {"dangling/deeper/x", std::nullopt},
           {"chain/x", std::nullopt},
           {"relative/passwd", std::nullopt},
           {"~", std::nullopt},
           {"~/x", std::nullopt},
           {"/etc", std::nullopt},
           {dir.path() + "/share2", std::nullopt},
       }) {
    auto r = policy->resolve(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      // The answer is the cleaned request, with links left in place; following them serves only
      // the decision.
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in << " gave " << r.value_or("");
    }
  }

  ScopedLang de("de");
  auto r = policy->resolve("out/missing/x");
  ASSERT_FALSE(r);
  // The message names the path as requested, below the jail, and does not reveal where the link
  // points.
  EXPECT_EQ(r.error().text(), "Zugriff verweigert: " + jail + "/out/missing/x" +
                                  " liegt außerhalb des freigegebenen Ordners " + jail);
  ScopedLang en("en");
  r = policy->resolve("../outside");
  ASSERT_FALSE(r);
  // Here cleaning has already taken the path out of the jail, so the message shows the folder
  // beside it.
  EXPECT_EQ(r.error().text(), "Access denied: " + outside + " is outside the shared folder " + jail);
}

TEST_F(JailTree, JailReachedThroughALinkKeepsItsGivenPath) {
  // The jail is known by two paths: the one given, without its trailing slash, and the real one
  // behind the link. Requests below either are accepted and answered in the form they came in.
  std::string alias = dir / "alias";
  ASSERT_EQ(::symlink(jail.c_str(), alias.c_str()), 0);
  auto policy = Policy::create(alias + "/", true, true);
  ASSERT_TRUE(policy) << policy.error().text();
  EXPECT_EQ(policy->jail(), alias);
  // Compared with realPath and not with jail itself, because the temporary folder may lie behind a
  // link too.
  EXPECT_EQ(policy->jailReal(), realPath(jail).value());
  EXPECT_EQ(policy->resolve("sub/x").value_or(""), alias + "/sub/x");
  EXPECT_EQ(policy->resolve(jail + "/sub").value_or(""), jail + "/sub");
  EXPECT_FALSE(policy->resolve("out/passwd"));
}

TEST_F(JailTree, RelativeJailAndJailsThatAreNoFolder) {
  std::string cwd = currentDirectory().value();
  // A relative jail is fixed to an absolute path when the policy is created. The working directory
  // belongs to the whole process, so it is put back before the results are asserted; a failing
  // assertion would otherwise leave later tests in this folder.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto relative = Policy::create("share", true, true);
  auto missing = Policy::create("nothing-here", true, true);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(relative) << relative.error().text();
  EXPECT_EQ(relative->jail(), jail);

  ScopedLang de("de");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Der freizugebende Ordner " + dir.path() + "/nothing-here existiert nicht");
  // A plain file is reported with the same message as a missing folder.
  auto file = Policy::create(outside + "/passwd", true, true);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "Der freizugebende Ordner " + outside + "/passwd existiert nicht");
  ScopedLang en("en");
  // Still German after the switch: unlike the errors of resolve, this text is settled when create
  // fails. Only a new call gives the English one.
  EXPECT_EQ(file.error().text(), "Der freizugebende Ordner " + outside + "/passwd existiert nicht");
  auto fileEn = Policy::create(outside + "/passwd", true, true);
  ASSERT_FALSE(fileEn);
  EXPECT_EQ(fileEn.error().text(), "The folder to share (" + outside + "/passwd) does not exist");
}

// Links are followed as far as the path exists and the missing rest is appended as text. For
// dangling/x the link itself exists, so its target outside/not-yet is used even though nothing is
// there.
TEST_F(JailTree, RealOfNearestFollowsLinksOfTheExistingPart) {
  std::string realOutside = realPath(outside).value();
  EXPECT_EQ(realOfNearest(jail + "/out/missing/x"), realOutside + "/missing/x");
  EXPECT_EQ(realOfNearest(jail + "/dangling/x"), realOutside + "/not-yet/x");
  EXPECT_EQ(realOfNearest(jail + "/relative//passwd"), realOutside + "/passwd");
  EXPECT_EQ(realOfNearest("/no-such-kv-root/a/b"), "/no-such-kv-root/a/b");
}

TEST_F(JailTree, NearestExistingAndItsFreeSpace) {
  EXPECT_EQ(nearestExisting("/no-such-kv-root/a/b"), "/");
  EXPECT_EQ(nearestExisting(jail + "/new/x/"), jail);
  // Existence is judged through the link, but the answer keeps the link's spelling. A dangling
  // link counts as not existing, so the next check falls back to the jail.
  EXPECT_EQ(nearestExisting(jail + "/out/missing"), jail + "/out");
  EXPECT_EQ(nearestExisting(jail + "/dangling/x"), jail);
  NearestFree nf = diskFreeNearest(jail + "/new/x");
  EXPECT_EQ(nf.ancestor, jail);
  // The amount depends on the machine's disk, so only its sign can be checked.
  EXPECT_GE(nf.freeBytes, 0);
}

// A requested path is bounded as a path on the sync wire; within the bound
// a path of many thousand elements is looked up in one pass (no timing is
// asserted, the answers are).
TEST_F(JailTree, PathsAreBoundedAndLongOnesAreLookedUpWhole) {
  Policy open;
  auto policy = Policy::create(jail, true, true).value();
  std::string deep = "x";
  // Yields 16,000 one-letter elements with 15,999 slashes, 31,999 bytes. That leaves 768 bytes
  // below the bound of 32,767 for the jail's own path in front.
  for (int i = 1; i < 16000; ++i) deep += "/x";
  EXPECT_EQ(policy.resolve(deep).value_or("refused"), jail + "/" + deep);
  EXPECT_EQ(nearestExisting(jail + "/" + deep), jail);
  EXPECT_EQ(realOfNearest(jail + "/inner/" + deep), realPath(jail).value() + "/sub/" + deep);
  EXPECT_EQ(realOfNearest(jail + "/dangling/" + deep), realPath(outside).value() + "/not-yet/" + deep);
  EXPECT_FALSE(policy.resolve("out/" + deep));
  // With Leave the absent folders are reported and not created. None of the elements exists, so
  // each must appear in the list.
  auto held = policy.hold(deep, MissingFolders::Leave);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(held->held.missing.size(), 16000u);

  // A slash and 32,766 letters make exactly the bound, which is still accepted. It is one single
  // element, so resolve limits the whole path and not the length of a name.
  std::string atBound = "/" + std::string(kMaxPathBytes - 1, 'a');
  EXPECT_TRUE(open.resolve(atBound));
  std::string manyElements;
  for (int i = 0; i < 64000; ++i) manyElements += "/x";
  ScopedLang de("de");
  // Each result is produced while the table is built. The 64,000 elements take 128,000 bytes and
  // lie outside the jail as well, yet the length is what gets reported, so it is checked first.
  // The last row has 32,766 bytes and would fit alone; it goes over only once the jail's path is
  // put in front.
  for (const auto& [label, result] : std::vector<std::pair<std::string, Result<std::string>>>{
           {"one byte over", open.resolve(atBound + "a")},
           {"64,000 elements", open.resolve(manyElements)},
           {"64,000 elements in the jail", policy.resolve(manyElements)},
           {"grown past the bound by the jail", policy.resolve(atBound.substr(1))},
       }) {
    ASSERT_FALSE(result) << label;
    EXPECT_EQ(result.error().text(), "Pfad zu lang (mehr als 32767 Bytes)") << label;
  }
  ScopedLang en("en");
  EXPECT_EQ(open.resolve(manyElements).error().text(), "path too long (more than 32767 bytes)");
}

#else
// On Windows a path needs a drive or a share to be absolute, "\\" and "/" both
// separate, and the jail ignores letter case but answers in the request's.
TEST(PolicyResolve, OnWindowsRelativePathsLandInTheProfile) {
  ScopedEnv profile("USERPROFILE", "C:\\Users\\anna");
  Policy open;
  struct Case {
    const char* in;
    const char* out;
  };
  // Relative paths and ~ start from the profile, a path with a drive or a share stands by itself,
  // and ".." stops at the drive's root as in the text rules above.
  for (const Case& c : std::vector<Case>{
           {"data", "C:\\Users\\anna\\data"},
           {"~", "C:\\Users\\anna"},
           {"~\\x\\..\\y", "C:\\Users\\anna\\y"},
           {"~/x", "C:\\Users\\anna\\x"},
           {"D:/www//site/", "D:\\www\\site"},
           {"C:\\..\\..", "C:\\"},
           {"\\\\server\\share\\x", "\\\\server\\share\\x"},
       }) {
    auto r = open.resolve(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(PolicyResolve, OnWindowsTheJailIgnoresLetterCase) {
  TempDir dir;
  std::string jail = dir.path() + "\\Share";
  test::makeDirs(jail + "\\Sub");
  test::makeDirs(dir.path() + "\\outside");
  auto policy = Policy::create(jail, true, true);
  ASSERT_TRUE(policy) << policy.error().text();
  EXPECT_EQ(policy->resolve("Sub\\x").value_or(""), jail + "\\Sub\\x");
  std::string shouted = jail;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes beyond ASCII have where char is signed.
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Differs from the folder on disk in case both in the jail's part and in sub. It is accepted,
  // and the answer repeats the request's letters instead of those on disk.
  EXPECT_EQ(policy->resolve(shouted + "\\sub").value_or(""), shouted + "\\sub");
  // A step up, an absolute path beside the jail and another drive, which shares no root with the
  // jail at all.
  for (std::string out : {std::string("..\\outside"), dir.path() + "\\outside\\x", std::string("Q:\\x")}) {
    auto r = policy->resolve(out);
    ASSERT_FALSE(r) << out;
    EXPECT_NE(r.error().text().find("Zugriff verweigert"), std::string::npos) << r.error().text();
  }
}
#endif

}  // namespace
}  // namespace kv
