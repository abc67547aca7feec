/*
 * Builds small folder trees, walks them with walkTree, and compares what the callback got, the
 * notes and the counters with exact expected text. Most cases go through walkText, which turns a
 * whole walk into one string, so a change in order, wording or counting fails here. The real file
 * system serves the Linux cases, and an in-memory volume stands in for Windows. Modes and times
 * are set after a tree is filled, because adding entries changes a folder's time and a closed
 * folder takes no more files.
 */
#include "sync/walk.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/lang.hpp"
#include "support/support.hpp"
#include "sync/names.hpp"
#include "sys/errors.hpp"
#include "tree_helpers.hpp"

namespace kv {
namespace {

using namespace std::string_literals;

// The expected notes are German, so the language is fixed before each test and reset afterwards.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override { setLang("de"); }
  void TearDown() override { setLang(""); }
};

// Splits nanoseconds since the epoch into seconds and remainder: 1'600'000'000'123'456'789 becomes
// 1'600'000'000 s and 123'456'789 ns. Access and modification time get the same value. The time
// call does not follow a symbolic link but chmod does, so pass files and folders here, not links.
void setTimeAndMode(const std::string& path, std::int64_t nanos, mode_t mode) {
  const timespec times[2] = {{nanos / 1'000'000'000, nanos % 1'000'000'000},
                             {nanos / 1'000'000'000, nanos % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST_F(Walk, EveryFolderOnceDepthFirstInByteOrder) {
  test::TempDir dir;
  test::makeDirs(dir / "a/x");
  test::makeDirs(dir / "b");
  test::makeDirs(dir / "skip/deeper");
  test::writeFile(dir / "B.txt", "12");
  test::writeFile(dir / "a/y.txt", "abc");
  test::writeFile(dir / "a/z.log", "");
  test::writeFile(dir / "a/x/deep.txt", "");
  test::writeFile(dir / "skip/inner.txt", "");
  // Has to come after the files in a are written, since creating an entry would move the folder's
  // modification time. Changing a/y.txt on the next line touches just that file, so the time of a
  // stays.
  setTimeAndMode(dir / "a", 1'600'000'000'123'456'789, 02755);
  setTimeAndMode(dir / "a/y.txt", 1'500'000'000'000'000'001, 04750);
  // One pattern drops a/z.log, the other the folder skip. Nothing below skip is visited or
  // counted, which is why excluded is 2 and not 4.
  auto filter = newFilter({"*.log", "/skip"}, {}, false);
  ASSERT_TRUE(filter.has_value());

  // Like the Sender, the callback takes the entries out of each listing.
  test::WalkText text{dir.path(), '/', {}};
  std::map<std::string, DirMeta> metas;
  std::map<std::string, Entry> entries;
  SenderStats counters;
  auto result = walkTree(dir.path(), *filter, {.ownerAndMode = true}, counters, {}, [&](DirListing& listing) {
    // Must run before the entries are moved out below, as it reads their names and sizes.
    text.addListing(listing);
    metas[listing.rel] = listing.meta;
    for (std::size_t i = 0; i < listing.entries.size(); ++i)
      entries[listing.rels[i]] = std::move(listing.entries[i]);
    // The walk still has to descend into a and b after this, so it may not depend on the entries
    // it handed out.
    listing.entries.clear();
    return Status{};
  });
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // Byte order puts B.txt (0x42) before a (0x61). The listing of a/x comes before that of b
  // because a subtree is finished before its next sibling starts.
  EXPECT_EQ(text.text,
            ".: f:B.txt=2 d:a d:b\n"
            "a: d:x f:y.txt=3\n"
            "a/x: f:deep.txt\n"
            "b:\n");
  EXPECT_EQ(counters.dirs, 4);
  EXPECT_EQ(counters.excluded, 2);

  struct stat st {};
  ASSERT_EQ(::lstat((dir / "a").c_str(), &st), 0);
  // The owner depends on the account running the tests, so it is read from the disk instead of
  // being written into the expectation.
  EXPECT_EQ(metas["a"], (DirMeta{1'600'000'000'123'456'789, 02755, st.st_uid, st.st_gid}));
  const Entry& file = entries["a/y.txt"];
  EXPECT_EQ(file.mtime, 1'500'000'000'000'000'001);
  EXPECT_EQ(file.mode, 04750u);
  EXPECT_EQ(file.uid, st.st_uid);
  EXPECT_EQ(entries["a"].mode, 02755u);

  // Without owner and mode only the times travel.
  SenderStats again;
  ASSERT_TRUE(walkTree(dir.path(), *filter, {}, again, {}, [&](DirListing& listing) {
    if (listing.rel == "a") {
      EXPECT_EQ(listing.meta, (DirMeta{1'600'000'000'123'456'789, 0, 0, 0}));
    }
    for (const auto& e : listing.entries) EXPECT_EQ(e.mode + e.uid + e.gid, 0u) << e.name;
    return Status{};
  }));
}

TEST_F(Walk, NamesAndKindsDependOnTheTarget) {
  test::TempDir dir;
  // The bytes 0xff and 0xfe never occur in UTF-8, foo and Foo differ only in case, and a:b holds a
  // character Windows does not allow in names.
  for (const char* name : {"Foo", "foo", "f\xff", "a:b"}) test::writeFile(dir / name, "");
  test::makeDirs(dir / "dir\xfe");
  test::writeFile(dir / "dir\xfe" "/in.txt", "");
  ASSERT_EQ(::symlink("Foo", (dir / "link").c_str()), 0);
  test::makeFifo(dir / "pipe");
  test::makeSocket(dir / "sock");

  struct Case {
    const char* label;
    WalkOptions options;
    std::string expected;
  };
  const std::string specials =
      "i Spezialdatei übersprungen (Gerät/Socket/Pipe): pipe\n"
      "i Spezialdatei übersprungen (Gerät/Socket/Pipe): sock\n";
  // For Linux, a name that is not UTF-8 travels as a zero character and its bytes in hex: dir\xfe
  // becomes 64 69 72 fe. For Windows, Foo comes first in byte order and keeps its name, so foo
  // becomes foo~2. Both cases keep the order of the local names, which is why foo~2 stands before
  // f_.
  const std::vector<Case> cases = {
      {"Linux to Linux", {},
       ".: f:Foo f:a:b d:\\0646972fe f:foo f:\\066ff l:link->Foo x:pipe x:sock\n"
       "dir\xfe {\\0646972fe}: f:in.txt\n" +
           specials + "counters: dirs=2 specials=2\n"},
      {"Linux to Windows", {.targetWindows = true, .systemsDiffer = true},
       ".: f:Foo f:a_b d:dir_ f:foo~2 f:f_ x:link x:pipe x:sock\n"
       "dir\xfe {dir_}: f:in.txt\n"
       "i Für Windows umbenannt: a:b -> a_b\n"
       "i Für Windows umbenannt: dir\xfe -> dir_\n"
       "i Für Windows umbenannt: foo -> foo~2\n"
       "i Für Windows umbenannt: f\xff -> f_\n"
       "w Symbolischer Link übersprungen (zwischen Linux und Windows nicht übertragbar): link\n" +
           specials + "counters: dirs=2 renamed=4 links_skipped=1 specials=2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::walkText(dir.path(), c.options), c.expected) << c.label;
}

TEST_F(Walk, UnreadablePartsAreListedAndNoted) {
  test::TempDir dir;
  // The child may run as another account, which needs to get through this folder to reach anything
  // below it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  test::makeDirs(dir / "closed");
  test::writeFile(dir / "closed/inside.txt", "");
  test::makeDirs(dir / "listonly/sub");
  test::writeFile(dir / "listonly/a.txt", "");
  test::writeFile(dir / "ok.txt", "ok");
  test::writeFile(dir / "secret.txt", "secret");
  // Modes are taken away last, because without root nothing could be created in these folders
  // afterwards.
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir / "listonly").c_str(), 0444), 0);  // names readable, entries not
  ASSERT_EQ(::chmod((dir / "secret.txt").c_str(), 0), 0);
  const std::string okHash = hashFile(dir / "ok.txt");

  std::string seen = test::runUnprivileged([&] {
    // The second walk starts at the closed folder itself: an unreadable root is listed and noted,
    // and the walk still succeeds, as no error line follows.
    return test::walkText(dir.path(), {.digests = true}) + "--\n" + test::walkText(dir / "closed", {});
  });
  // secret.txt keeps its size, since examining a file needs no read permission on it, but it has
  // no digest and is not counted. The three unreadable ones are closed, a.txt and sub; sub is not
  // entered, so dirs stays at 3.
  EXPECT_EQ(seen,
            ".: d:closed d:listonly f:ok.txt=2#" + okHash + " f:secret.txt=6\n"
            "closed [Zugriff verweigert]:\n"
            "listonly: x:a.txt x:sub\n"
            "e Ordner nicht lesbar: closed (Zugriff verweigert)\n"
            "e Nicht lesbar: listonly/a.txt (Zugriff verweigert)\n"
            "e Nicht lesbar: listonly/sub (Zugriff verweigert)\n"
            "counters: dirs=3 unreadable=3\n"
            "--\n"
            ". [Zugriff verweigert]:\n"
            "e Ordner nicht lesbar: (Quellordner) (Zugriff verweigert)\n"
            "counters: dirs=1 unreadable=1\n");
}

TEST_F(Walk, StopsOnlyForTheRootOrTheCallback) {
  test::TempDir dir;
  for (const char* sub : {"a", "b", "c"}) test::makeDirs(dir / sub);

  SenderStats counters;
  auto missing = walkTree(dir / "missing", {}, {}, counters, {}, [](DirListing&) { return Status{}; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::System);
  EXPECT_EQ(errText(missing.error()), "nicht gefunden");
  EXPECT_EQ(counters.dirs, 0);

  // The callback's own error comes back from walkTree, and b and c are not delivered after it.
  std::vector<std::string> delivered;
  auto stopped = walkTree(dir.path(), {}, {}, counters, {}, [&](DirListing& listing) -> Status {
    delivered.push_back(listing.rel);
    if (listing.rel == "a") return fail(Error::connLost());
    return {};
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::ConnLost);
  EXPECT_EQ(delivered, (std::vector<std::string>{"", "a"}));
}

// A Windows volume, which this system cannot provide: junctions, mount
// points and placeholder files are reparse points the walker sees as
// irregular entries.
class FakeWindows final : public WalkSystem {
 public:
  struct Node {
    FileInfo info;                     // the entry itself
    std::optional<FileInfo> followed;  // what it leads to, if anything
    std::string target;                // link text
    std::vector<std::string> names;    // folder entries, in no particular order
  };
  std::map<std::string, Node> nodes;  // by full path

  PathSystem system() const override { return PathSystem::Windows; }
  Result<FileInfo> examinePath(const std::string& path) override { return lookup(path, FollowLinks::Yes); }
  Result<std::unique_ptr<WalkFolder>> openRoot(const std::string& path) override {
    return std::make_unique<Folder>(*this, path);
  }

 private:
  // Following an entry whose followed part is empty fails with ENOENT, just like an unknown path.
  // That is how a reparse point leading nowhere is modelled.
  Result<FileInfo> lookup(const std::string& path, FollowLinks follow) {
    auto it = nodes.find(path);
    if (it == nodes.end()) return fail(sysError(ENOENT, "stat", path));
    if (follow == FollowLinks::No) return it->second.info;
    if (!it->second.followed) return fail(sysError(ENOENT, "stat", path));
    return *it->second.followed;
  }

  // Holds a reference to the volume, which must outlive the folder. Reading names or a link of a
  // path missing from nodes throws, so a test must register every folder it opens.
  class Folder final : public WalkFolder {
   public:
    Folder(FakeWindows& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    Status readNames(NameList& names) override {
      for (const auto& name : fs_.nodes.at(path_).names) names.add(name);
      return {};
    }
    Result<FileInfo> examine(const char* name, FollowLinks follow) override {
      return fs_.lookup(path_ + "\\" + name, follow);
    }
    Status readLink(const char* name, std::string& target) override {
      target = fs_.nodes.at(path_ + "\\" + name).target;
      return {};
    }
    Result<std::unique_ptr<WalkFolder>> openChild(const char* name) override {
      FileInfo info = KV_TRY(fs_.lookup(path_ + "\\" + name, FollowLinks::No));
      // The entry itself decides, not what it leads to: a junction to a folder is refused here
      // with ENOTDIR.
      if (info.type != FileType::Folder) return fail(sysError(ENOTDIR, "open", name));
      return std::make_unique<Folder>(fs_, path_ + "\\" + name);
    }

   private:
    FakeWindows& fs_;
    std::string path_;
  };
};

TEST_F(Walk, WindowsReparsePointsAreSkippedUnlessTheyAreFiles) {
  const FileInfo folder{FileType::Folder, 0, 5};
  const FileInfo irregular{FileType::Irregular, 0, 6};
  FakeWindows fs;
  // The names are deliberately unsorted; the expected listing shows the walker puts them in order.
  fs.nodes["C:\\src"] = {folder, folder, {}, {"sub", "placeholder.txt", "mount", "junction", "Docs"}};
  fs.nodes["C:\\src\\Docs"] = {{FileType::Link, 0, 7}, folder, "C:\\Users\\Docs", {}};
  fs.nodes["C:\\src\\junction"] = {irregular, folder, {}, {}};
  fs.nodes["C:\\src\\mount"] = {irregular, std::nullopt, {}, {}};
  // The entry itself has size 0 and the file it leads to 42, so the 42 in the listing proves the
  // followed information is used.
  fs.nodes["C:\\src\\placeholder.txt"] = {irregular, FileInfo{FileType::File, 42, 8}, {}, {}};
  fs.nodes["C:\\src\\sub"] = {folder, folder, {}, {"a.txt"}};
  fs.nodes["C:\\src\\sub\\a.txt"] = {{FileType::File, 1, 9}, std::nullopt, {}, {}};

  // Docs is kept as a link marked as leading to a folder, but is not entered. junction leads to a
  // folder and mount to nothing, and both are skipped and counted. That leaves the root and sub as
  // the two folders.
  EXPECT_EQ(test::walkText(fs, "C:\\src", {}),
            ".: l:Docs->C:\\Users\\Docs(dir) x:junction x:mount f:placeholder.txt=42 d:sub\n"
            "sub: f:a.txt=1\n"
            "w Verknüpfung (Junction/Einhängepunkt) übersprungen: junction\n"
            "w Verknüpfung (Junction/Einhängepunkt) übersprungen: mount\n"
            "counters: dirs=2 junctions=2\n");
}

}  // namespace
}  // namespace kv
