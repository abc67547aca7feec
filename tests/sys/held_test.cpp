// Paths resolved beneath a held folder: links inside followed, every way out
// refused, missing folders made beneath the hold; in one openat2 call and
// name by name alike.
#include "sys/held.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "support/support.hpp"
#include "sys/sys.hpp"

namespace kv {
namespace {

using test::TempDir;

class HeldTree : public ::testing::Test {
 protected:
  void SetUp() override {
    test::makeDirs(root + "/sub");
    test::writeFile(root + "/sub/file", "inside");
    test::makeDirs(outside);
    test::writeFile(outside + "/passwd", "secret");
    link(root + "/sub", "inner");            // absolute, inside
    link("sub", "rel-inner");                // relative, inside
    link("sub/file", "file-link");           // the last element is a link
    link(outside, "out");                    // absolute, outside
    link("../outside", "relative");          // relative, climbing out
    link("..", "up");                        // the parent of the hold
    link(outside + "/not-yet", "dangling");  // outside and missing
    link("loop", "loop");                    // itself
    // 24 folders deep, and a link there that climbs back up past the
    // folders still open: they are opened again on the way.
    std::string deep = root;
    std::string climb;
    for (int i = 0; i < 24; ++i) {
      deep += "/d";
      climb += "../";
    }
    test::makeDirs(deep);
    ASSERT_EQ(::symlink((climb + "sub").c_str(), (deep + "/back").c_str()), 0);
    ASSERT_EQ(::symlink((climb + "../outside").c_str(), (deep + "/away").c_str()), 0);
    auto held = holdPath(root);
    ASSERT_TRUE(held) << held.error().text();
    rootHeld = std::move(*held);
  }
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
  }
  static std::string deepRel(const std::string& last) {
    std::string rel;
    for (int i = 0; i < 24; ++i) rel += "d/";
    return rel + last;
  }

  TempDir dir;
  std::string root = dir / "share";
  std::string outside = dir / "outside";
  Held rootHeld;
};

using Resolver = Result<HeldLookup> (*)(const Held&, std::string_view, std::span<const std::string>, MissingFolders);

// How a lookup came out, as one comparable text.
std::string outcome(const Result<HeldLookup>& found) {
  if (!found) {
    if (leavesHeldFolder(found.error())) return "out";
    return "error " + std::to_string(found.error().sysErrno());
  }
  std::string text = found->entry.kind() == HeldKind::Folder ? "folder" : found->entry.kind() == HeldKind::File ? "file" : "other";
  for (const auto& name : found->missing) text += " +" + name;
  return text;
}

TEST_F(HeldTree, FollowsLinksInsideAndRefusesEveryWayOut) {
  struct Case {
    std::string rel;
    std::string expected;
  };
  const Case cases[] = {
      {"", "folder"},
      {"sub", "folder"},
      {"sub/file", "file"},
      {"./sub//file", "file"},
      {"inner/file", "file"},
      {"rel-inner/file", "file"},
      {"file-link", "file"},
      {"sub/../sub/file", "file"},
      {deepRel("back/file"), "file"},
      {"new/folder", "folder +new +folder"},
      {"sub/new", "folder +new"},
      {"out", "out"},
      {"out/passwd", "out"},
      {"relative/passwd", "out"},
      {"up", "out"},
      {"up/outside/passwd", "out"},
      {"..", "out"},
      {"sub/../../outside", "out"},
      {"dangling", "out"},
      {"dangling/x", "out"},
      {deepRel("away/passwd"), "out"},
      {"loop", "error " + std::to_string(ELOOP)},
      {"sub/file/x", "error " + std::to_string(ENOTDIR)},
  };
  const std::string rootText[] = {root};
  const std::span<const std::string> texts(rootText);
  for (Resolver resolve : {&holdBeneath, &holdBeneathNameByName}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.rel);
      EXPECT_EQ(outcome(resolve(rootHeld, c.rel, texts, MissingFolders::Leave)), c.expected);
    }
  }
}

TEST_F(HeldTree, ReadsTheFileItHoldsAndKnowsWhereItIs) {
  const std::string rootText[] = {root};
  const std::span<const std::string> texts(rootText);
  auto found = holdBeneath(rootHeld, "inner/file", texts, MissingFolders::Leave);
  ASSERT_TRUE(found) << found.error().text();
  char buf[16] = {};
  ASSERT_EQ(::read(found->entry.fd(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf), "inside");
  EXPECT_EQ(realPathOf(found->entry).value_or(""), realPath(root + "/sub/file").value());
  EXPECT_GE(freeBytesOf(found->entry).value_or(-1), 0);
}

TEST_F(HeldTree, MakesMissingFoldersOnlyBeneathTheHold) {
  const std::string rootText[] = {root};
  const std::span<const std::string> texts(rootText);
  for (Resolver resolve : {&holdBeneath, &holdBeneathNameByName}) {
    auto made = resolve(rootHeld, "inner/new/deeper", texts, MissingFolders::Create);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(outcome(made), "folder");
    EXPECT_TRUE(test::readFile(root + "/sub/file") == "inside");
    struct stat st {};
    EXPECT_EQ(::stat((root + "/sub/new/deeper").c_str(), &st), 0);

    EXPECT_EQ(outcome(resolve(rootHeld, "dangling/x", texts, MissingFolders::Create)), "out");
    EXPECT_EQ(outcome(resolve(rootHeld, "out/new", texts, MissingFolders::Create)), "out");
    EXPECT_NE(::lstat((outside + "/not-yet").c_str(), &st), 0);
    EXPECT_NE(::lstat((outside + "/new").c_str(), &st), 0);
    ::rmdir((root + "/sub/new/deeper").c_str());
    ::rmdir((root + "/sub/new").c_str());
  }
}

// An absolute link counts by the paths the hold is known by: a link into the
// shared folder through another spelling of it stays inside.
TEST_F(HeldTree, AbsoluteLinksAreJudgedByTheHoldsOwnPaths) {
  std::string alias = dir / "alias";
  ASSERT_EQ(::symlink(root.c_str(), alias.c_str()), 0);
  ASSERT_EQ(::symlink((alias + "/sub").c_str(), (root + "/via-alias").c_str()), 0);
  const std::string onlyRootText[] = {root};
  const std::string bothTexts[] = {root, alias};
  const std::span<const std::string> onlyRoot(onlyRootText), both(bothTexts);
  EXPECT_EQ(outcome(holdBeneathNameByName(rootHeld, "via-alias/file", onlyRoot, MissingFolders::Leave)), "out");
  EXPECT_EQ(outcome(holdBeneathNameByName(rootHeld, "via-alias/file", both, MissingFolders::Leave)), "file");
  EXPECT_EQ(outcome(holdBeneath(rootHeld, "via-alias/file", both, MissingFolders::Leave)), "file");
}

// Every hold of the shared folder reads its entries from the start: two
// sessions listing it at once must each see all of them.
TEST_F(HeldTree, EachHoldOfAFolderListsItFromTheStart) {
  auto names = [](int fd, std::size_t bufferBytes, int calls) {
    std::set<std::string> seen;
    std::vector<char> buffer(bufferBytes);
    for (int i = 0; i < calls; ++i) {
      ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        auto* d = reinterpret_cast<struct dirent64*>(buffer.data() + at);
        at += d->d_reclen;
        seen.insert(d->d_name);
      }
    }
    return seen;
  };
  const std::string rootText[] = {root};
  auto first = holdBeneath(rootHeld, "", rootText, MissingFolders::Leave);
  auto second = holdBeneath(rootHeld, ".", rootText, MissingFolders::Leave);
  ASSERT_TRUE(first && second);
  auto some = names(first->entry.fd(), 64, 1);
  ASSERT_FALSE(some.empty());
  auto all = names(second->entry.fd(), 1 << 16, 1000);
  EXPECT_EQ(all.size(), 12u) << "., .., sub, d and eight links";
  auto again = rootHeld.duplicate();
  ASSERT_TRUE(again);
  EXPECT_EQ(names(again->fd(), 1 << 16, 1000), all);
}

// A link deep down that climbs back to the middle of a long chain: the
// folders above the open ones are opened again from the hold, and no more
// of them stay open than the walk keeps at any depth. Run with few free
// descriptor numbers, so that keeping the whole chain open fails.
TEST_F(HeldTree, AClimbBackUpKeepsFewFoldersOpen) {
  constexpr int kDepth = 160;
  std::string chain = root + "/c";
  std::string up;
  for (int i = 1; i < kDepth; ++i) {
    chain += "/c";
    if (i < kDepth / 2) up += "../";
  }
  test::makeDirs(chain);
  test::makeDirs(root + "/mark");
  ASSERT_EQ(::symlink((up + "x").c_str(), (chain + "/climb").c_str()), 0);
  // The folder the climb lands in, half way down.
  std::string middle = root;
  for (int i = 0; i < kDepth - (kDepth / 2 - 1); ++i) middle += "/c";
  test::writeFile(middle + "/x", "middle");
  std::string rel;
  for (int i = 0; i < kDepth; ++i) rel += "c/";
  rel += "climb";

  // The limit that leaves 40 descriptor numbers free, counted from 0.
  std::set<int> open;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (auto* ent = ::readdir(fds))
      if (ent->d_name[0] != '.') open.insert(std::atoi(ent->d_name));
    ::closedir(fds);
  }
  int limit = 0;
  for (int free = 0; free < 40; ++limit)
    if (!open.contains(limit)) ++free;
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit few = before;
  few.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  const std::string rootText[] = {root};
  auto found = holdBeneathNameByName(rootHeld, rel, rootText, MissingFolders::Leave);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(outcome(found), "file");
  char buf[16] = {};
  ASSERT_EQ(::read(found->entry.fd(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf), "middle");
}

}  // namespace
}  // namespace kv
