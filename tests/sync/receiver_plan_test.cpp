// The Receiver driven by scripted frames: a tree with modes, owners, links
// and times; the plan of single files; mirroring and its guards; dry runs
// and the checksum comparison; the --chown parser.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/lang.hpp"
#include "scripted_sender.hpp"

namespace kv {
namespace {

using namespace kv::test;

// The mask drops the file type and keeps setuid, setgid and sticky, so that "4755" or "1777" can
// be compared as octal text.
std::string modeOf(const std::string& path) { return fmt::format("{:o}", statOf(path).st_mode & 07777); }

TEST(ReceiverTree, CopiesFilesFoldersLinksModesOwnersAndTimes) {
  TempDir base;
  const std::string root = base / "target";
  BatchMsg batch = batchOf({
      dirRec({},
             {fileEntry("a.txt", "alpha", kBaseTime + 5 * kSecond, 0640), dirEntry("bin"), dirEntry("shared"),
              linkEntry("latest", "bin/run.sh")},
             DirMeta{kBaseTime + 100 * kSecond, 0750, 0, 0}),
      dirRec({"bin"}, {fileEntry("run.sh", "#!/bin/sh\n", kBaseTime, 04755)},
             DirMeta{kBaseTime + 7 * kSecond, 02775, 0, 0}),
      dirRec({"shared"}, {}, DirMeta{kBaseTime + 9 * kSecond, 01777, 5000, 5001}),
  });
  // Owners travel as the source's numbers together with a table of names. The Receiver looks the
  // name up on its own side: 5000 is "nobody" and 5001 "nogroup", both expected as 65534 below.
  // This needs a system with these accounts and the right to change owners.
  batch.dirs[0].entries[0].uid = 5000;
  batch.dirs[0].entries[0].gid = 5001;
  batch.dirs[0].entries[3].uid = 5000;  // the link's own owner
  batch.users = {{5000, "nobody"}};
  batch.groups = {{5001, "nogroup"}};
  {
    ScriptedSender sender(configFor(root));
    sender.begin();
    NeedMsg need = sender.batch(batch);
    // a.txt is number 0 and bin/run.sh number 1: the folders and the link in between take no
    // number.
    EXPECT_EQ(need.ids, (std::vector<std::int64_t>{0, 1}));
    EXPECT_TRUE(need.resume.empty());
    sender.file(0, "alpha", 0, kBaseTime + 5 * kSecond);
    sender.file(1, "#!/bin/sh\n", 0, kBaseTime);
    BatchAckMsg ack = sender.batchEnd();
    EXPECT_EQ(ack.ok, 2);
    // 5 bytes of "alpha" and 10 of the script.
    EXPECT_EQ(ack.bytes, 15);
    SyncDone done = sender.end();
    EXPECT_EQ(done.stats.okFiles, 2);
    // "bin" and "shared"; the target root is created too but not counted.
    EXPECT_EQ(done.stats.dirsCreated, 2);
    EXPECT_EQ(done.stats.links, 1);
    ASSERT_TRUE(sender.result()) << sender.result().error().text();
  }
  EXPECT_EQ(readFile(root + "/a.txt"), "alpha");
  EXPECT_EQ(readFile(root + "/bin/run.sh"), "#!/bin/sh\n");
  // The modes reach up to the special bits, 4755 on a file and 2775 and 1777 on folders. On Linux
  // a change of owner clears the setuid bit of an executable file, so the mode has to be set after
  // the owner.
  const std::pair<std::string, std::string> modes[] = {
      {"", "750"}, {"/a.txt", "640"}, {"/bin", "2775"}, {"/bin/run.sh", "4755"}, {"/shared", "1777"}};
  for (const auto& [rel, mode] : modes) EXPECT_EQ(modeOf(root + rel), mode) << rel;
  EXPECT_EQ(statOf(root + "/a.txt").st_uid, 65534u);
  EXPECT_EQ(statOf(root + "/a.txt").st_gid, 65534u);
  EXPECT_EQ(statOf(root + "/shared").st_uid, 65534u);
  EXPECT_EQ(statOf(root + "/latest").st_uid, 65534u);
  EXPECT_EQ(statOf(root + "/bin/run.sh").st_uid, 0u);
  EXPECT_EQ(mtimeOf(root + "/a.txt"), kBaseTime + 5 * kSecond);
  // Creating run.sh changes the time of "bin", and creating "bin" that of the root. Folder times
  // can therefore hold only if they are set after the contents are in place.
  EXPECT_EQ(mtimeOf(root + "/bin"), kBaseTime + 7 * kSecond);
  EXPECT_EQ(mtimeOf(root), kBaseTime + 100 * kSecond);
  // readlink() writes no closing zero; the zeroed buffer supplies it for the comparison as text.
  char target[64] = {};
  ASSERT_GT(::readlink((root + "/latest").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "bin/run.sh");

  // The same batch again: nothing is wanted, the link is left alone.
  ScriptedSender again(configFor(root));
  // The second run proves that the first one set sizes and times so that both files are
  // recognised: 2 files and 15 bytes skipped, with no data sent.
  again.begin();
  EXPECT_TRUE(again.batch(batch).ids.empty());
  SyncDone done = again.end();
  EXPECT_EQ(done.stats.skippedFiles, 2);
  EXPECT_EQ(done.stats.skippedBytes, 15);
  EXPECT_EQ(done.stats.links, 0);
  EXPECT_EQ(done.stats.dirsCreated, 0);
  EXPECT_TRUE(again.result());
}

// A tree far deeper than the descriptors the process may open is created,
// finished and removed again by mirroring.
TEST(ReceiverTree, DeepTreesNeedFewDescriptors) {
  constexpr int kDepth = 300;
  TempDir base;
  const std::string root = base / "target";
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  // The soft limit alone is lowered, as the hard limit has to stay for the old value to be
  // restored at the end. With 48 descriptors, one open folder per level would fail long before
  // level 300.
  tight.rlim_cur = 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  {
    ScriptedSender sender(configFor(root));
    sender.begin();
    std::vector<std::string> path;
    std::vector<DirRec> dirs = {dirRec({}, {dirEntry("d")})};
    for (int level = 0; level < kDepth; ++level) {
      path.push_back("d");
      dirs.push_back(dirRec(path, {fileEntry("f", "x"), dirEntry("d")}, DirMeta{kBaseTime, 0700, 0, 0}));
      // The list starts with the root's record, so 300 levels make 301 records and go out as one
      // batch after the last level. With a kDepth beyond 399 the tree would be split over several
      // batches.
      if (dirs.size() == 400 || level == kDepth - 1) {
        NeedMsg need = sender.batch(batchOf(std::move(dirs)));
        // A moved-from vector has no specified content; clear() makes it empty for the next batch.
        dirs.clear();
        for (auto id : need.ids) sender.file(id, "x");
        EXPECT_EQ(sender.batchEnd().ok, static_cast<std::int64_t>(need.ids.size()));
      }
    }
    EXPECT_EQ(sender.end().stats.okFiles, kDepth);
    EXPECT_TRUE(sender.result());
  }
  std::string deepest = root;
  for (int level = 0; level < kDepth; ++level) deepest += "/d";
  EXPECT_EQ(readFile(deepest + "/f"), "x");
  EXPECT_EQ(mtimeOf(deepest), kBaseTime);
  {
    ScriptedSender sender(configFor(root, recvOpts([](RecvOpts& o) { o.deleteExtras = true; })));
    sender.begin();
    // The source now holds just "other", which makes the whole chain below "d" an extra. The one
    // entry is needed, because mirroring deletes nothing for an empty source root. The chain
    // counts as a single deletion.
    EXPECT_TRUE(sender.batch(batchOf({dirRec({}, {dirEntry("other")}), dirRec({"other"}, {})})).ids.empty());
    EXPECT_EQ(sender.end().stats.deleted, 1) << sender.notesText();
    EXPECT_TRUE(sender.result());
  }
  // The limit holds for the whole process, so later tests would run under it if it were not put
  // back.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(exists(root + "/d"));
}

// One file entry planned against a prepared target.
struct PlanCase {
  std::string label;
  // Runs after the target root has been made and before the conversation begins.
  std::function<void(const std::string& root)> prepare;
  Entry entry;
  RecvOpts opts;
  // The numbers the Receiver should ask for: {0} when the entry is wanted, empty when the target
  // file is kept or the entry is refused.
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, std::int64_t> resume;
  std::string note;  // expected among the notes when not empty
  bool partialRemains = false;
};

// truncate() sets the length without writing data, so the file reads as zeros and 4 MiB cost next
// to nothing. It also changes the file's time, which is why utimensat() comes last. UTIME_OMIT
// leaves the access time alone. The time is in nanoseconds and is split into seconds and rest:
// 2500000000 becomes 2 s and 500000000 ns.
void writeSized(const std::string& path, std::int64_t size, std::int64_t mtime) {
  plant(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {mtime / kSecond, mtime % kSecond}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Announces a size without having the content, which will do for tests of the plan, where the file
// itself is not sent.
Entry sized(std::string name, std::int64_t size, std::int64_t mtime) {
  Entry e = fileEntry(std::move(name), "", mtime);
  e.size = size;
  return e;
}

TEST(ReceiverPlan, DecidesPerFile) {
  constexpr std::int64_t MiB = 1024 * 1024;
  // Times within two seconds count as equal: 1.5 s older is up to date, 2.5 s older is sent. The
  // same span applies to keepNewer, where 3 s newer is kept but 1 s newer is not. Both of those
  // targets have 12 bytes instead of 10, so the size calls for sending and only keepNewer can hold
  // it back.
  const std::vector<PlanCase> cases = {
      {"same size, 1.5 s older: up to date",
       [](auto& r) { writeSized(r + "/f", 10, kBaseTime - 1500000000); },
       sized("f", 10, kBaseTime),
       {},
       {},
       {},
       ""},
      {"same size, 2.5 s older: sent",
       [](auto& r) { writeSized(r + "/f", 10, kBaseTime - 2500000000); },
       sized("f", 10, kBaseTime),
       {},
       {0},
       {},
       ""},
      {"keep newer: 3 s newer is kept",
       [](auto& r) { writeSized(r + "/f", 12, kBaseTime + 3 * kSecond); },
       sized("f", 10, kBaseTime),
       recvOpts([](RecvOpts& o) { o.keepNewer = true; }),
       {},
       {},
       "i Neuere Datei am Ziel behalten: f"},
      {"keep newer: 1 s newer, other size is sent",
       [](auto& r) { writeSized(r + "/f", 12, kBaseTime + kSecond); },
       sized("f", 10, kBaseTime),
       recvOpts([](RecvOpts& o) { o.keepNewer = true; }),
       {0},
       {},
       ""},
      {"partial of 0 bytes: removed, sent whole",
       [](auto& r) { writeSized(r + "/.f.kvpart", 0, kBaseTime); },
       sized("f", 10, kBaseTime),
       {},
       {0},
       {},
       ""},
      {"partial longer than the file: removed",
       [](auto& r) { writeSized(r + "/.f.kvpart", 11, kBaseTime); },
       sized("f", 10, kBaseTime),
       {},
       {0},
       {},
       ""},
      {"partial of 4 MiB of 10 MiB: resumed",
       [](auto& r) { writeSized(r + "/.f.kvpart", 4 * MiB, kBaseTime); },
       sized("f", 10 * MiB, kBaseTime),
       {},
       {0},
       {{0, 4 * MiB}},
       "",
       true},
      {"non-empty folder in the way",
       [](auto& r) { plant(r + "/f/inside", "x"); },
       sized("f", 10, kBaseTime),
       {},
       {},
       {},
       "e f: am Ziel liegt ein nicht leerer Ordner mit diesem Namen"},
      {"empty folder in the way", [](auto& r) { makeDirs(r + "/f"); }, sized("f", 10, kBaseTime), {}, {0}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir base;
    const std::string root = base / "target";
    makeDirs(root);
    c.prepare(root);
    ScriptedSender sender(configFor(root, c.opts));
    sender.begin();
    NeedMsg need = sender.batch(batchOf({dirRec({}, {c.entry}, std::nullopt)}));
    EXPECT_EQ(need.ids, c.ids);
    EXPECT_EQ(need.resume, c.resume);
    // The batch ends without the wanted file having been sent. The plan is what is tested here,
    // and the conversation still ends well.
    if (!need.ids.empty()) sender.batchEnd();
    sender.end();
    EXPECT_TRUE(sender.result());
    if (!c.note.empty()) {
      EXPECT_NE(sender.notesText().find(c.note), std::string::npos) << sender.notesText();
    }
    // Partial files that cannot be continued, empty or longer than the new file, are removed by
    // the plan itself. The one of 4 MiB remains, since no data came to finish it.
    EXPECT_EQ(exists(root + "/.f.kvpart"), c.partialRemains);
  }
}

// The target has the size and time of the new version but other content. Compared by time, the
// difference goes unnoticed and "AAAA" stays; with the digest in the entry the file is asked for
// and replaced.
TEST(ReceiverPlan, ChecksumModeComparesContentNotTime) {
  for (bool checksum : {false, true}) {
    SCOPED_TRACE(checksum ? "checksum" : "times");
    TempDir base;
    const std::string root = base / "target";
    makeDirs(root);
    plant(root + "/a.txt", "AAAA");
    struct timespec times[2] = {{0, UTIME_OMIT}, {kBaseTime / kSecond, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/a.txt").c_str(), times, 0), 0);
    Entry entry = fileEntry("a.txt", "BBBB", kBaseTime);
    if (checksum) entry.hash = digestOf("BBBB");
    ScriptedSender sender(configFor(root, recvOpts([&](RecvOpts& o) { o.checksum = checksum; })));
    sender.begin();
    NeedMsg need = sender.batch(batchOf({dirRec({}, {entry})}));
    EXPECT_EQ(need.ids, checksum ? std::vector<std::int64_t>{0} : std::vector<std::int64_t>{});
    if (checksum) {
      sender.file(0, "BBBB");
      EXPECT_EQ(sender.batchEnd().ok, 1);
    }
    sender.end();
    EXPECT_TRUE(sender.result());
    EXPECT_EQ(readFile(root + "/a.txt"), checksum ? "BBBB" : "AAAA");
  }
}

// A target with extras for the mirroring tests.
void prepareExtras(const std::string& root) {
  // keep.txt has the size of the source's file, olddir holds a file two levels down, and the last
  // two match the patterns that the first mirroring test excludes.
  plant(root + "/keep.txt", "same");
  plant(root + "/old.txt", "gone");
  plant(root + "/olddir/deep/x", "gone");
  plant(root + "/.half.kvpart", "partial");
  plant(root + "/cache.tmp", "excluded");
}

TEST(ReceiverMirror, DeletesExtrasButKeepsExcludedAndPartialFiles) {
  TempDir base;
  const std::string root = base / "target";
  prepareExtras(root);
  SyncBegin begin = posixBegin();
  // The second pattern covers .half.kvpart and the first cache.tmp, so both stay although the
  // source has neither.
  begin.excludes = {"*.tmp", "*.kvpart"};
  ScriptedSender sender(configFor(root, recvOpts([](RecvOpts& o) { o.deleteExtras = true; })));
  sender.begin(begin);
  EXPECT_EQ(
      sender.batch(batchOf({dirRec({}, {fileEntry("keep.txt", "same"), dirEntry("sub")}), dirRec({"sub"}, {})})).ids,
      std::vector<std::int64_t>{0});
  sender.file(0, "same");
  sender.batchEnd();
  SyncDone done = sender.end();
  ASSERT_TRUE(sender.result());
  // old.txt and olddir; a folder that goes completely counts once, whatever it holds.
  EXPECT_EQ(done.stats.deleted, 2);
  EXPECT_FALSE(exists(root + "/old.txt"));
  EXPECT_FALSE(exists(root + "/olddir"));
  EXPECT_TRUE(exists(root + "/.half.kvpart"));
  EXPECT_TRUE(exists(root + "/cache.tmp"));
  EXPECT_TRUE(exists(root + "/sub"));
  EXPECT_NE(sender.notesText().find("i Am Ziel gelöscht: old.txt"), std::string::npos);
}

// Excluded entries stay wherever they are, also inside folders that go, and
// so do the folders that hold them; a dry run walks the same way and
// changes nothing.
TEST(ReceiverMirror, KeepsExcludedEntriesInsideFoldersThatGo) {
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "dry run" : "mirroring");
    TempDir base;
    const std::string root = base / "target";
    // Three *.log files at different depths, each beside or below something that goes: at the
    // root, inside "sub", and one folder deeper. "olddir" holds nothing excluded, so it can go as
    // a whole.
    plant(root + "/top.log", "excluded at the root");
    plant(root + "/sub/s.log", "excluded inside");
    plant(root + "/sub/a.txt", "goes");
    plant(root + "/sub/gone/z.txt", "goes with its folder");
    plant(root + "/sub/deep/c.log", "excluded deeper");
    plant(root + "/sub/deep/b.txt", "goes");
    plant(root + "/olddir/x.txt", "goes with its folder");
    const std::string before = treeSnapshot(root);
    SyncBegin begin = posixBegin();
    begin.excludes = {"*.log", "*.kvpart"};
    ScriptedSender sender(configFor(root, recvOpts([dryRun](RecvOpts& o) {
      o.deleteExtras = true;
      o.dryRun = dryRun;
    })));
    sender.begin(begin);
    // "other" gives the source root an entry, without which mirroring would delete nothing.
    EXPECT_TRUE(sender.batch(batchOf({dirRec({}, {dirEntry("other")}), dirRec({"other"}, {})})).ids.empty());
    SyncDone done = sender.end();
    ASSERT_TRUE(sender.result());
    // sub/a.txt, sub/gone and sub/deep/b.txt inside sub; olddir as a whole.
    EXPECT_EQ(done.stats.deleted, 4);
    // top.log, sub/s.log and sub/deep/c.log. The dry run must arrive at the same two counts as the
    // real one.
    EXPECT_EQ(done.stats.keptExcluded, 3);
    const std::string notes = sender.notesText();
    if (dryRun) {
      EXPECT_EQ(treeSnapshot(root), before);
      // Reported for the topmost folder that has to stay, with the excluded entries of all levels
      // below it: s.log and deep/c.log make 2. top.log lies outside "sub" and is not part of this
      // number.
      EXPECT_NE(notes.find("i Würde am Ziel löschen bis auf ausgeschlossene Einträge: sub (2 blieben)"),
                std::string::npos)
          << notes;
      EXPECT_NE(notes.find("i Würde am Ziel löschen: olddir"), std::string::npos) << notes;
    } else {
      EXPECT_TRUE(exists(root + "/top.log"));
      EXPECT_TRUE(exists(root + "/sub/s.log"));
      EXPECT_TRUE(exists(root + "/sub/deep/c.log"));
      EXPECT_FALSE(exists(root + "/sub/a.txt"));
      EXPECT_FALSE(exists(root + "/sub/gone"));
      EXPECT_FALSE(exists(root + "/sub/deep/b.txt"));
      EXPECT_FALSE(exists(root + "/olddir"));
      EXPECT_NE(notes.find("i Am Ziel gelöscht bis auf ausgeschlossene Einträge: sub (2 behalten)"),
                std::string::npos)
          << notes;
      EXPECT_NE(notes.find("i Am Ziel gelöscht: olddir"), std::string::npos) << notes;
    }
  }
}

// `depth` folders "d", one inside the other, below `top`, with `files` in
// the deepest. Made through descriptors: the path would be longer than any
// system call takes.
void plantChain(const std::string& top, int depth, const std::vector<std::string>& files) {
  makeDirs(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The next folder is opened before the descriptor of the current one is closed, so no more than
  // two are open at a time, however deep the chain gets. At 8000 levels of "d/" the path would
  // have 16000 characters, beyond the 4096 that Linux takes.
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  for (const auto& name : files) {
    int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
  }
  ::close(fd);
}

// The names in the deepest folder of a chain, or "(broken)" when the chain
// is not `depth` deep any more.
std::string chainBottom(const std::string& top, int depth) {
  // Goes down the same way as plantChain, one descriptor after the other. If a level cannot be
  // opened, fd becomes -1, which ends the loop and leads to "(broken)". O_NOFOLLOW keeps a link in
  // the place of a folder from passing as part of the chain.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return "(broken)";
  std::vector<std::string> found;
  // On success the stream owns the descriptor, and closedir() closes both.
  DIR* dir = ::fdopendir(fd);
  while (auto* entry = dir ? ::readdir(dir) : nullptr) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") found.emplace_back(name);
  }
  if (dir) ::closedir(dir);
  // readdir() promises no order; sorted and joined with spaces, the names compare as one string,
  // such as "s.log x".
  std::sort(found.begin(), found.end());
  std::string names;
  for (const auto& name : found) names += (names.empty() ? "" : " ") + name;
  return names;
}

// A chain of folders thousands deep, far beyond the descriptors the process
// may open, is kept where an excluded file at its bottom holds it, and
// deleted as a whole without that exclude. The chain lies on a tmpfs of its
// own, so that the test waits for the program rather than for the disk.
TEST(ReceiverMirror, ThousandsDeepChainIsKeptOrDeletedInOnePass) {
  constexpr int kDepth = 8000;
  TempDir base;
  const std::string root = base / "target";
  TmpfsMount mount(root, "size=64m");
  ASSERT_TRUE(mount.mounted());
  // One file to delete at the top of the chain and, below, one at the bottom beside the excluded
  // s.log: the walk has to reach both ends.
  plant(root + "/chain/x", "goes");
  plantChain(root + "/chain", kDepth, {"s.log", "x"});
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  // Lowered after the chain has been planted. A walk that held one descriptor for each of the 8000
  // levels would run out at once.
  tight.rlim_cur = 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Runs one complete mirroring with the given patterns against the same target. Statistics and
  // notes are returned by value, because the sender ends with the lambda.
  auto mirror = [&](std::vector<std::string> excludes) {
    SyncBegin begin = posixBegin();
    begin.excludes = std::move(excludes);
    ScriptedSender sender(configFor(root, recvOpts([](RecvOpts& o) { o.deleteExtras = true; })));
    sender.begin(begin);
    EXPECT_TRUE(sender.batch(batchOf({dirRec({}, {dirEntry("other")}), dirRec({"other"}, {})})).ids.empty());
    SyncDone done = sender.end();
    EXPECT_TRUE(sender.result());
    return std::pair{done.stats, sender.notesText()};
  };
  auto [kept, keptNotes] = mirror({"*.log"});
  // chain/x and the "x" at the bottom are deleted one by one, since s.log prevents the chain from
  // going as a whole.
  EXPECT_EQ(kept.deleted, 2) << keptNotes;
  EXPECT_EQ(kept.keptExcluded, 1);
  EXPECT_NE(keptNotes.find("i Am Ziel gelöscht bis auf ausgeschlossene Einträge: chain (1 behalten)"),
            std::string::npos)
      << keptNotes;
  EXPECT_FALSE(exists(root + "/chain/x"));
  EXPECT_EQ(chainBottom(root + "/chain", kDepth), "s.log");

  auto [gone, goneNotes] = mirror({});
  // Without the pattern nothing holds the chain any more, so it goes completely and counts as one
  // deletion.
  EXPECT_EQ(gone.deleted, 1) << goneNotes;
  EXPECT_EQ(gone.keptExcluded, 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(exists(root + "/chain"));
}

TEST(ReceiverMirror, GuardsAgainstDeletingTooMuch) {
  struct Case {
    std::string label;
    DirRec root;
    SyncBegin begin;
    std::string note;
  };
  DirRec incomplete = dirRec({}, {fileEntry("keep.txt", "same")});
  // The listing broke off with an error, so a name that is not in it may still exist at the
  // source. Nothing in that folder may be taken for an extra.
  incomplete.err = "Zugriff verweigert";
  SyncBegin single = posixBegin();
  // The source is a single file, not a folder, so the other entries at the target are no extras of
  // it.
  single.single = true;
  const std::vector<Case> cases = {
      {"empty source root", dirRec({}, {}), posixBegin(),
       "w Die Quelle ist leer – am Ziel wird deshalb nichts gelöscht (Schutz, falls z. B. ein Laufwerk nicht "
       "eingehängt ist)."},
      {"incomplete listing", incomplete, posixBegin(), ""},
      {"single file", dirRec({}, {fileEntry("keep.txt", "same")}), single, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir base;
    const std::string root = base / "target";
    prepareExtras(root);
    // Gives keep.txt the time of the entry, so that the file is up to date and the batches ask for
    // nothing. The snapshot has to be taken after this.
    struct timespec times[2] = {{0, UTIME_OMIT}, {kBaseTime / kSecond, 0}};
    ::utimensat(AT_FDCWD, (root + "/keep.txt").c_str(), times, 0);
    const std::string before = treeSnapshot(root);
    ScriptedSender sender(configFor(root, recvOpts([](RecvOpts& o) { o.deleteExtras = true; })));
    sender.begin(c.begin);
    EXPECT_TRUE(sender.batch(batchOf({c.root})).ids.empty());
    EXPECT_EQ(sender.end().stats.deleted, 0);
    EXPECT_TRUE(sender.result());
    EXPECT_EQ(treeSnapshot(root), before);
    if (!c.note.empty()) {
      EXPECT_NE(sender.notesText().find(c.note), std::string::npos) << sender.notesText();
    }
  }
}

TEST(ReceiverMirror, NeverCrossesIntoAnotherFileSystem) {
  TempDir base;
  const std::string root = base / "target";
  plant(root + "/extra/sibling", "gone");
  makeDirs(root + "/extra/mnt");
  TmpfsMount mount(root + "/extra/mnt", "size=1m");
  ASSERT_TRUE(mount.mounted());
  plant(root + "/extra/mnt/precious", "stays");
  ScriptedSender sender(configFor(root, recvOpts([](RecvOpts& o) { o.deleteExtras = true; })));
  sender.begin();
  EXPECT_TRUE(sender.batch(batchOf({dirRec({}, {dirEntry("other")}), dirRec({"other"}, {})})).ids.empty());
  SyncDone done = sender.end();
  ASSERT_TRUE(sender.result());
  // "extra" could not go as a whole because of the mount inside it, so it does not count as
  // deleted, and a warning names the reason. Its ordinary contents are still removed: "sibling" is
  // gone, while everything on the mounted tmpfs stays.
  EXPECT_EQ(done.stats.deleted, 0);
  EXPECT_EQ(readFile(root + "/extra/mnt/precious"), "stays");
  EXPECT_FALSE(exists(root + "/extra/sibling"));
  EXPECT_NE(sender.notesText().find("w Löschen am Ziel fehlgeschlagen: extra (dort ist ein anderes Dateisystem "
                                    "eingehängt – es wird nicht gelöscht)"),
            std::string::npos)
      << sender.notesText();
}

TEST(ReceiverDryRun, ChangesNothingAndCounts) {
  TempDir base;
  const std::string root = base / "target";
  plant(root + "/old.txt", "stays");
  const std::string before = treeSnapshot(base.path());
  // Once with an existing target, which has an extra, and once with a target folder that does not
  // exist and must not be created either.
  for (const std::string& target : {root, root + "/missing"}) {
    SCOPED_TRACE(target);
    ScriptedSender sender(configFor(target, recvOpts([](RecvOpts& o) { o.deleteExtras = o.dryRun = true; })));
    sender.begin();
    NeedMsg need = sender.batch(batchOf({dirRec({}, {fileEntry("a", "12345"), dirEntry("d"), linkEntry("l", "a")}),
                                         dirRec({"d"}, {fileEntry("b", "678")})}));
    EXPECT_EQ(need.ids, (std::vector<std::int64_t>{0, 1}));
    // The NeedMsg lists the wanted files as in a real run, but no data and no batch end follow;
    // the conversation goes straight to its end.
    SyncDone done = sender.end();
    EXPECT_TRUE(sender.result());
    EXPECT_EQ(done.stats.wouldFiles, 2);
    // 5 bytes of "12345" and 3 of "678".
    EXPECT_EQ(done.stats.wouldBytes, 8);
    // old.txt would go from the existing target; a target that does not exist has no extras.
    EXPECT_EQ(done.stats.deleted, target == root ? 1 : 0);
    EXPECT_EQ(done.stats.links, 0);
    EXPECT_EQ(treeSnapshot(base.path()), before);
  }
}

// The rules of a Windows target over this file system: names judged and
// compared the Windows way, links made only at the end.
class WindowsRules final : public TargetSystem {
 public:
  // The one answer that differs from the local system. It switches the Receiver to Windows rules,
  // while the files are still handled by this file system.
  PathSystem system() const override { return PathSystem::Windows; }
  bool notFound(const Error& err) const override { return localTargetSystem().notFound(err); }
  Result<FileInfo> examineRoot(const std::string& path) override { return localTargetSystem().examineRoot(path); }
  Status makeRoot(const std::string& path) override { return localTargetSystem().makeRoot(path); }
  Result<std::unique_ptr<TargetFolder>> openRoot(const std::string& path) override {
    return localTargetSystem().openRoot(path);
  }
};

TEST(ReceiverWindowsRules, ComparesNamesWithoutCaseAndMakesLinksAtTheEnd) {
  TempDir base;
  const std::string root = base / "target";
  // This file system tells README and readme apart, so both can exist. Under Windows rules they
  // are one name, and mirroring must not take README for an extra just because the source writes
  // it differently.
  plant(root + "/README", "kept: the source has readme");
  plant(root + "/extra", "deleted");
  WindowsRules rules;
  ReceiverConfig config = configFor(root, recvOpts([](RecvOpts& o) { o.deleteExtras = true; }));
  // A plain pointer: the rules have to outlive the sender, so they are declared before it.
  config.system = &rules;
  ScriptedSender sender(std::move(config));
  sender.begin();
  const std::int64_t subTime = kBaseTime + 42 * kSecond;
  NeedMsg need = sender.batch(batchOf({
      dirRec({}, {fileEntry("readme", "r"), fileEntry("a:b", "x"), dirEntry("sub"), dirEntry("other")}),
      dirRec({"sub"}, {linkEntry("up", "..")}, DirMeta{subTime, 0, 0, 0}),
      dirRec({"other"}, {}),
  }));
  // "a:b" is refused for its colon, which leaves readme as the one file to send; the refused entry
  // is the one counted as failed below.
  EXPECT_EQ(need.ids, std::vector<std::int64_t>{0});
  sender.file(0, "r");
  sender.batchEnd();
  // The batch is finished, but the link has not been made yet; it appears with end().
  EXPECT_FALSE(exists(root + "/sub/up"));
  SyncDone done = sender.end();
  ASSERT_TRUE(sender.result());
  EXPECT_EQ(done.stats.links, 1);
  EXPECT_EQ(done.stats.deleted, 1);
  EXPECT_EQ(done.stats.failed, 1);
  EXPECT_TRUE(exists(root + "/README"));
  EXPECT_FALSE(exists(root + "/extra"));
  EXPECT_TRUE(exists(root + "/sub/up"));
  // Making the link changes the time of "sub", so the folder's time has to be set after the links
  // at the end.
  EXPECT_EQ(mtimeOf(root + "/sub"), subTime);
  EXPECT_NE(sender.notesText().find("e Eintrag in (Quellordner) abgelehnt: unter Windows unzulässiger Name \"a:b\""),
            std::string::npos)
      << sender.notesText();
}

// This file system as if it kept times in the step of another one: FAT,
// exFAT, NTFS, or one whose step is not known.
class TimeStepOf final : public TargetSystem {
 public:
  explicit TimeStepOf(std::int64_t grain) : grain_(grain) {}
  PathSystem system() const override { return PathSystem::Posix; }
  bool notFound(const Error& err) const override { return localTargetSystem().notFound(err); }
  Result<FileInfo> examineRoot(const std::string& path) override { return localTargetSystem().examineRoot(path); }
  Status makeRoot(const std::string& path) override { return localTargetSystem().makeRoot(path); }
  Result<std::unique_ptr<TargetFolder>> openRoot(const std::string& path) override {
    return localTargetSystem().openRoot(path);
  }
  // The time step is the only thing changed here; the rest is passed on to the local system or is
  // what a Posix target answers.
  std::int64_t timeGrain(TargetFolder&) override { return grain_; }

 private:
  std::int64_t grain_;
};

// A target file of the source's size whose time is older by less than one
// step of the coarser file system is the same file; by more, it is sent.
// Where a side does not know its step, two seconds are allowed as before.
TEST(ReceiverPlan, ComparesTimesAsFinelyAsBothFileSystemsKeepThem) {
  // Times and steps are in nanoseconds, so 2000 * ms is FAT's step of two seconds.
  constexpr std::int64_t ms = 1'000'000;
  struct Case {
    const char* label;
    // 1 stands for full nanoseconds, 0 for a side that does not know or tell its step.
    std::int64_t senderGrain;
    std::int64_t targetGrain;
    std::int64_t olderBy;
    bool sent;
  };
  // The coarser of the two steps decides. With 1 ns and 100 ns, 99 ns older is the same file and 1
  // ms older is sent; with 1 ns and 2 s, 1.99 s is the same and 2.5 s is sent. A step of 0 allows
  // two seconds, and exactly 2 s still counts as the same. A step of 60 s is cut to two seconds,
  // so 2.5 s is sent.
  const Case cases[] = {
      {"nanoseconds on both sides, 1 ns", 1, 1, 1, true},
      {"nanoseconds on both sides, 1 ms", 1, 1, ms, true},
      {"NTFS target, 99 ns", 1, 100, 99, false},
      {"NTFS target, 1 ms", 1, 100, ms, true},
      {"exFAT target, 9 ms", 1, 10 * ms, 9 * ms, false},
      {"exFAT target, 20 ms", 1, 10 * ms, 20 * ms, true},
      {"FAT target, 1.99 s", 1, 2000 * ms, 1990 * ms, false},
      {"FAT target, 2.5 s", 1, 2000 * ms, 2500 * ms, true},
      {"FAT source, 1.5 s", 2000 * ms, 1, 1500 * ms, false},
      {"a sender that does not tell its step, 1.5 s", 0, 1, 1500 * ms, false},
      {"a sender that does not tell its step, 2.5 s", 0, 1, 2500 * ms, true},
      {"a target of unknown step, 2 s", 1, 0, 2000 * ms, false},
      {"a step beyond FAT's counts as FAT's, 2.5 s", 60'000 * ms, 1, 2500 * ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir base;
    const std::string root = base / "target";
    // Both sizes are 10, so the time alone decides.
    writeSized(root + "/f", 10, kBaseTime - c.olderBy);
    TimeStepOf fileSystem(c.targetGrain);
    ReceiverConfig config = configFor(root);
    config.system = &fileSystem;
    ScriptedSender sender(std::move(config));
    SyncBegin begin = posixBegin();
    begin.timeGrain = c.senderGrain;
    sender.begin(begin);
    NeedMsg need = sender.batch(batchOf({dirRec({}, {sized("f", 10, kBaseTime)}, std::nullopt)}));
    EXPECT_EQ(need.ids, c.sent ? std::vector<std::int64_t>{0} : std::vector<std::int64_t>{});
    if (!need.ids.empty()) sender.batchEnd();
    sender.end();
    EXPECT_TRUE(sender.result());
  }
}

TEST(ReceiverPrepare, RefusesBeforeAnythingIsSent) {
  struct Case {
    std::string label;
    std::string root;  // below the temporary folder unless absolute
    RecvOpts opts;
    // Left empty by the cases that are about something else.
    std::string jail;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mirroring into /", "/", recvOpts([](RecvOpts& o) { o.deleteExtras = true; }), "",
       "Löschen am Ziel (Spiegeln) wird für das Wurzelverzeichnis / aus Sicherheitsgründen verweigert"},
      {"target is a file", "file", {}, "", "existiert bereits und ist kein Ordner"},
      {"unknown chown group", "t", recvOpts([](RecvOpts& o) { o.chown = "nobody:nosuchgroup"; }), "",
       "Gruppe \"nosuchgroup\" gibt es auf dem Zielserver nicht"},
      {"outside the jail", "t", {}, "/nonexistent-jail", "liegt außerhalb des freigegebenen Ordners"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir base;
    plant(base / "file", "x");
    // "/" is used as it stands, the other names go below the temporary folder, where "file" is a
    // plain file and "t" does not exist.
    ReceiverConfig config = configFor(c.root.starts_with('/') ? c.root : base / c.root, c.opts);
    config.jail = c.jail;
    ScriptedSender sender(std::move(config));
    // SyncBegin is the only frame sent: each of these targets must be refused in answer to it,
    // before a batch is on its way. With "/" as a root it should stay that way, so that no listing
    // to mirror is ever sent.
    sender.send(kFrameSyncBegin, posixBegin());
    auto result = sender.result();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find(c.error), std::string::npos) << result.error().text();
  }
}

TEST(ReceiverChown, ParsesUserAndGroup) {
  AccountTable users = AccountTable::parse(
      "root:x:0:0::/root:/bin/sh\nwww-data:x:33:33::/var/www:/bin/sh\njohn.doe:x:1500:1500::/home/j:/bin/sh\n");
  AccountTable groups = AccountTable::parse("root:x:0:\nwww-data:x:33:\nstaff:x:50:\n");
  struct Case {
    std::string text;
    std::optional<ChownOwner> owner;
    std::string error;
  };
  // A name without a group takes the group of its account. A dot separates like a colon, but a
  // whole name that exists comes first: "john.doe" is one user, "www-data.staff" is user 33 with
  // group 50. Plain numbers need no account: "1001:" is in neither table and becomes 1001 for
  // both, "1001:7" is taken as written. An unknown name is an error.
  const std::vector<Case> cases = {
      {"www-data", ChownOwner{33, 33}, ""},
      {"www-data:staff", ChownOwner{33, 50}, ""},
      {"www-data.staff", ChownOwner{33, 50}, ""},
      {"john.doe", ChownOwner{1500, 1500}, ""},
      {"33:", ChownOwner{33, 33}, ""},
      {"1001:", ChownOwner{1001, 1001}, ""},
      {"1001:7", ChownOwner{1001, 7}, ""},
      {"ghost", std::nullopt, "Benutzer \"ghost\" gibt es auf dem Zielserver nicht"},
      {"www-data:nosuchgroup", std::nullopt, "Gruppe \"nosuchgroup\" gibt es auf dem Zielserver nicht"},
  };
  for (const auto& c : cases) {
    auto parsed = parseChown(c.text, users, groups);
    if (c.owner) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
      EXPECT_EQ(*parsed, *c.owner) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
}

// The option gives no group, so the expected 33 for it comes from the account of www-data. As in
// the tree test, this relies on the system's accounts and on the right to change owners.
TEST(ReceiverChown, SetsTheFixedOwnerOnFilesAndFolders) {
  TempDir base;
  const std::string root = base / "target";
  ScriptedSender sender(configFor(root, recvOpts([](RecvOpts& o) { o.chown = "www-data"; })));
  sender.begin();
  EXPECT_EQ(sender.batch(batchOf({dirRec({}, {dirEntry("d")}), dirRec({"d"}, {fileEntry("f", "x")})})).ids.size(), 1u);
  sender.file(0, "x");
  sender.batchEnd();
  sender.end();
  ASSERT_TRUE(sender.result());
  // The folder is checked as well as the file in it, since the two get their owners by different
  // steps: one is created from the batch, the other when its data has arrived.
  for (const char* rel : {"/d", "/d/f"}) {
    EXPECT_EQ(statOf(root + rel).st_uid, 33u) << rel;
    EXPECT_EQ(statOf(root + rel).st_gid, 33u) << rel;
  }
}

}  // namespace
}  // namespace kv
