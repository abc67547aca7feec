/*
 * Checks the helpers that ask the system about accounts, disks, file times, addresses and folders,
 * and those that give up root rights. Pure functions get made-up text, masks and numbers with
 * exact answers, while the others are asked about the machine the tests run on. The account tests
 * go from parsing text to the real account files and then to a scripted getent that misbehaves.
 * Process-wide state needs care because later tests may share the process: the umask is put back,
 * and the successful drop of rights happens in a forked child. Tests that need root skip
 * themselves without it.
 */
#include "sys/errors.hpp"
#include "sys/sys.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "support/support.hpp"
#include "sys/accounts.hpp"
#include "sys/time_grain.hpp"

namespace kv {
namespace {

using test::TempDir;

TEST(AccountTable, ParsesPasswdAndGroupText) {
  // Mixes good lines with a comment, a blank line, a NIS entry, a repeated name, a repeated
  // number, an id that is no number and a line with too few fields. The last id is the largest
  // that fits 32 bits.
  const std::string passwd =
      "# comment line\n"
      "root:x:0:0:root:/root:/bin/bash\n"
      "\n"
      "+nisuser::::::\n"
      "anna:x:1000:1001:Anna,,,:/home/anna:/bin/bash\r\n"
      "anna:x:2000:2000::/elsewhere:/bin/sh\n"
      "odd:x:12a:5::/home/odd:/bin/sh\n"
      "short:x\n"
      "twin:x:1000:1000::/home/twin:/bin/sh\n"
      "last:x:4294967295:7::/home/last:/bin/sh";
  AccountTable table = AccountTable::parse(passwd);

  struct NameCase {
    const char* name;
    const char* id;  // nullptr: not found
    const char* group;
    const char* home;
  };
  // Ids are kept as text, so "odd" is found by name with its "12a". A rejected line leaves no
  // entry, not even under its raw spelling with the plus sign.
  for (const NameCase& c : std::vector<NameCase>{
           {"root", "0", "0", "/root"},
           {"anna", "1000", "1001", "/home/anna"},  // first line of a name wins, CR removed
           {"odd", "12a", "5", "/home/odd"},
           {"last", "4294967295", "7", "/home/last"},  // no newline at the end
           {"nisuser", nullptr, "", ""},
           {"+nisuser", nullptr, "", ""},
           {"short", nullptr, "", ""},
           {"# comment line", nullptr, "", ""},
       }) {
    const AccountEntry* e = table.byName(c.name);
    if (!c.id) {
      EXPECT_EQ(e, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->groupId, c.group);
    EXPECT_EQ(e->home, c.home);
  }

  // An empty name stands for not found. Names and numbers are settled separately: 1000 belongs to
  // anna because her line precedes twin's, and 2000 also gives anna although looking up her name
  // yields 1000. The "12a" does not count as 12, and 5 occurs only as a group.
  std::map<std::uint32_t, std::string> byId{{0, "root"}, {1000, "anna"}, {2000, "anna"},
                                            {4294967295u, "last"}, {12, ""}, {5, ""}};
  for (const auto& [id, name] : byId) {
    const AccountEntry* e = table.byId(id);
    EXPECT_EQ(e ? e->name : std::string(), name) << id;
  }

  // Group lines go through the same parser. Three fields are enough, as for staff, and a member
  // list in the fourth is not taken for a group id.
  AccountTable groups = AccountTable::parse("root:x:0:\nwww-data:x:33:anna,bob\nstaff:*:50\n");
  ASSERT_NE(groups.byName("www-data"), nullptr);
  EXPECT_EQ(groups.byName("www-data")->id, "33");
  EXPECT_EQ(groups.byName("www-data")->groupId, "");
  ASSERT_NE(groups.byId(50), nullptr);
  EXPECT_EQ(groups.byId(50)->name, "staff");
}

TEST(AccountTable, AccountIdMustBePlainDecimal) {
  // Digits alone are accepted, with no sign, blank or trailing letter. 4294967295 is the last
  // value that fits; one more is refused and does not wrap round to 0.
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
      {"0", 0u},        {"1000", 1000u},          {"4294967295", 4294967295u},
      {"", std::nullopt}, {"-1", std::nullopt},   {"+5", std::nullopt},
      {" 5", std::nullopt}, {"5x", std::nullopt}, {"4294967296", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseAccountId(text), want) << '"' << text << '"';
}

TEST(Accounts, LooksUpTheRealAccountFiles) {
  EXPECT_EQ(lookupUserName(0), "root");
  EXPECT_EQ(lookupGroupName(0), "root");
  EXPECT_EQ(lookupUID("root"), 0u);
  EXPECT_EQ(lookupGID("root"), 0u);
  // An unknown number gives an empty name, while an unknown name gives no value at all, since 0
  // would mean root.
  EXPECT_EQ(lookupUserName(3999999999u), "");
  EXPECT_EQ(lookupUID("no-such-user-kv"), std::nullopt);
  EXPECT_EQ(lookupGID("no-such-group-kv"), std::nullopt);

  struct stat st {};
  st.st_uid = 0;
  st.st_gid = 3999999998u;
  // A number without a name is printed as the number itself, separately for user and group.
  EXPECT_EQ(ownerString(st), "root:3999999998");
  if (::geteuid() == 0) {
    EXPECT_EQ(currentUserName(), "root");
  }
}

// Whether a process has ended: gone, or a zombie that nobody reaped yet.
bool ended(pid_t pid) {
  // The line has the form "123 (sleep) S ...", with the state two characters after the closing
  // bracket. The search runs from the end because a program's name may itself contain brackets. A
  // file that cannot be read counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A getent that starts a helper which keeps the answer's pipe open: the
// look-up ends at its time limit, the helper ends with getent's group, and
// no further child is asked. One that leaves the group is not waited for.
TEST(Accounts, AGetentThatLeavesAHelperHoldingItsPipeIsCutOffAtTheLimit) {
  // The helper writes its own number, after it has left the group when it does.
  const std::string helper = "sh -c 'echo $$ > \"$KV_HELPER\"; exec sleep 300' &\n";
  // The helper replaces its shell through exec, so the number it wrote stays that of the sleep.
  // With setsid it is in a session of its own, where a signal to getent's group does not reach it.
  struct Case {
    const char* name;
    std::string script;
    bool helperEnds;
  } const cases[] = {
      {"getent ends at once", helper + "exit 0\n", true},
      {"getent waits too", helper + "sleep 300\n", true},
      {"helper leaves the group", "setsid " + helper + "exit 0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::writeFile(dir / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
    test::writeFile(dir / "group", "root:x:0:\n");
    test::writeProgram(dir / "getent", c.script);
    test::ScopedEnv helperFile("KV_HELPER", dir / "helper");
    // Both files know only root, so the names asked for below have to go on to getent. Its limit
    // is one second.
    AccountLookup lookup(AccountSources{dir / "passwd", dir / "group", dir / "getent", std::chrono::seconds(1)});
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(lookup.userId("ldapuser"));
    // Generous against a slow machine, yet far below the helper's 300 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60)) << "not held up by the helper";
    EXPECT_FALSE(lookup.groupId("ldapgroup"));
    // Two look-ups were made, one for a user and one for a group, but only the first started a
    // getent.
    EXPECT_EQ(lookup.queries(), 1) << "a directory that did not answer is not asked again";

    pid_t pid = std::atoi(test::readFile(dir / "helper").c_str());
    // Guards the kill below: with 0 it would signal the test's own process group.
    ASSERT_GT(pid, 0);
    // The helper's end may show a moment late, so this polls for up to 1000 times 20 ms, that is
    // 20 seconds. For the helper that left the group it does not wait, as that one must still be
    // running.
    for (int i = 0; i < 1000 && c.helperEnds && !ended(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ended(pid), c.helperEnds);
    ::kill(pid, SIGKILL);
  }
}

TEST(IsDiskFull, RecognisesFullDiskQuotaAndReadOnlyEvenWhenWrapped) {
  struct Case {
    Error err;
    bool full;
  };
  // The error number decides, even through a wrapping error. The last case has the right words but
  // no number, so it does not count.
  std::vector<Case> cases{
      {sysError(ENOSPC, "write", "/srv/x"), true},
      {Error::reported(sysError(ENOSPC, "write", "/srv/x")), true},
      {Error::connLost(sysError(EDQUOT, "write")), true},
      {sysError(EROFS, "open", "/mnt/ro"), true},
      {sysError(EACCES, "open", "/root"), false},
      {Error::plain("no space left on device"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDiskFull(c.err), c.full) << c.err.text();
}

TEST(Firewall, RuleNameAndNetshArguments) {
  EXPECT_EQ(firewallRuleName(47600), "Kovanta-TCP-47600");
  // Each element is one argument of its own, with key and value joined by an equals sign. Deleting
  // goes by the rule's name alone, so the name derived from the port has to be the same both
  // times.
  EXPECT_EQ(firewallAddArgs(47600),
            (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=Kovanta-TCP-47600", "dir=in",
                                      "action=allow", "protocol=TCP", "localport=47600"}));
  EXPECT_EQ(firewallDeleteArgs("Kovanta-TCP-47600"),
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=Kovanta-TCP-47600"}));
}

TEST(FixedDrives, KeepsOnlyFixedDrivesInLetterOrder) {
  std::map<std::string, int> types{{"A:\\", 2}, {"C:\\", 3}, {"D:\\", 5}, {"E:\\", 3}, {"Z:\\", 4}};
  std::uint32_t mask = 0;
  // Bit 0 stands for A, bit 2 for C and bit 25 for Z. The callback looks types up with at(), which
  // throws if a letter outside the mask is asked for.
  for (const auto& [root, type] : types) mask |= 1u << (root[0] - 'A');
  auto drives = fixedDrivesFrom(mask, [&](const std::string& root) { return types.at(root); });
  EXPECT_EQ(drives, (std::vector<std::string>{"C:\\", "E:\\"}));
  EXPECT_TRUE(fixedDrives().empty());  // no drive letters on Linux
}

TEST(DiskFree, ReportsTheVolumeAndFailsForMissingPaths) {
  TempDir dir;
  auto space = diskFree(dir.path());
  ASSERT_TRUE(space) << space.error().text();
  EXPECT_GT(space->totalBytes, 0);
  EXPECT_GE(space->freeBytes, 0);
  EXPECT_LE(space->freeBytes, space->totalBytes);
  auto missing = diskFree(dir / "missing");
  ASSERT_FALSE(missing);
  // The system's own error number survives, so a caller can tell a missing path from other
  // failures.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

// How finely file systems keep times, by their Linux type numbers and
// Windows names; the temporary folder of the tests (ext4, xfs, btrfs or
// tmpfs) keeps nanoseconds.
TEST(TimeGrain, KnownFileSystemsAndTheTemporaryFolder) {
  // Values are in nanoseconds: 2'000'000'000 is two seconds, 10'000'000 is ten milliseconds. For
  // nfs and fuse the result is kGrainUnknown and not a guess.
  EXPECT_EQ(timeGrainOfLinuxType(0xEF53), 1);               // ext4
  EXPECT_EQ(timeGrainOfLinuxType(0x01021994), 1);           // tmpfs
  EXPECT_EQ(timeGrainOfLinuxType(0x4D44), 2'000'000'000);   // vfat
  EXPECT_EQ(timeGrainOfLinuxType(0x2011BAB0), 10'000'000);  // exfat
  EXPECT_EQ(timeGrainOfLinuxType(0x7366746E), 100);         // ntfs3
  EXPECT_EQ(timeGrainOfLinuxType(0x6969), kGrainUnknown);   // nfs
  EXPECT_EQ(timeGrainOfLinuxType(0x65735546), kGrainUnknown);  // fuse
  EXPECT_EQ(timeGrainOfWindowsName("NTFS"), 100);
  EXPECT_EQ(timeGrainOfWindowsName("ReFS"), 100);
  EXPECT_EQ(timeGrainOfWindowsName("exFAT"), 10'000'000);
  EXPECT_EQ(timeGrainOfWindowsName("FAT32"), 2'000'000'000);
  EXPECT_EQ(timeGrainOfWindowsName("FAT"), 2'000'000'000);
  EXPECT_EQ(timeGrainOfWindowsName("UDF"), kGrainUnknown);

  TempDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(timeGrainOfDescriptor(fd), 1);
  ::close(fd);
}

TEST(ProcessUmask, ReturnsTheMaskAndLeavesItInPlace) {
  // umask() returns the old mask only while setting a new one, so a function that merely reports
  // it has to put it back.
  mode_t saved = ::umask(027);
  EXPECT_EQ(processUmask(), 027u);
  // Restores the saved mask and, by what it returns, shows that 027 was still in force after the
  // query.
  EXPECT_EQ(::umask(saved), 027u);
}

TEST(DropPrivileges, RootIsNotAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Refused although the process is root and the account exists: the target must be another user
  // than root. An unknown name fails as well.
  auto st = dropPrivileges("root", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "kein gewöhnlicher Benutzer");
  EXPECT_FALSE(dropPrivileges("no-such-user-kv", {}));
}

// The real drop happens in a child, which then reports through its exit
// code; the parent checks the owners it left behind.
TEST(DropPrivileges, HandsTheTreeOverWithoutFollowingLinksAndBecomesTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto nobodyUid = lookupUID("nobody");
  if (!nobodyUid) GTEST_SKIP() << "no account nobody";
  TempDir dir;
  test::makeDirs(dir / "data/sub");
  test::writeFile(dir / "data/sub/f", "x");
  test::writeFile(dir / "outside", "y");
  // A link inside the tree to a file outside it. Following it would hand over a file that was not
  // part of the request.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "data/link").c_str()), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves through _exit with a separate code for each failed step. Returning instead
    // would run the destructors here and remove the folder the parent still has to check.
    if (!dropPrivileges("nobody", {dir / "data"})) ::_exit(10);
    if (::geteuid() != *nobodyUid || ::getuid() != *nobodyUid) ::_exit(11);
    // Becoming root again has to fail, which shows that the saved user id was given up along with
    // the real and effective ones.
    if (::setuid(0) == 0) ::_exit(12);
    // Not root any more: a second call changes nothing and succeeds.
    if (!dropPrivileges("root", {dir / "outside"})) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  for (const char* rel : {"data", "data/sub", "data/sub/f", "data/link"}) {
    struct stat st {};
    // lstat looks at the link itself, which must have changed hands like the files and folders.
    ASSERT_EQ(::lstat((dir / rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *nobodyUid) << rel;
  }
  struct stat outside {};
  ASSERT_EQ(::stat((dir / "outside").c_str(), &outside), 0);
  // Still root's, so neither the link nor the child's second call, which named this very file,
  // changed its owner.
  EXPECT_EQ(outside.st_uid, 0u);
}

TEST(LocalAddresses, UsableDistinctAndIPv4First) {
  auto addrs = localAddresses();
  bool seenV6 = false;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const std::string& a = addrs[i];
    bool v6 = a.find(':') != std::string::npos;
    // Loopback, link-local and unspecified addresses are of no use to another machine. An empty
    // list passes, as on a machine without a network.
    EXPECT_FALSE(a.starts_with("127.") || a == "::1" || a.starts_with("fe80") || a.starts_with("169.254.") ||
                 a == "0.0.0.0" || a == "::")
        << a;
    // Once an IPv6 address has been seen, no IPv4 address may follow.
    EXPECT_FALSE(!v6 && seenV6) << a << " after an IPv6 address";
    seenV6 = seenV6 || v6;
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(addrs[j], a);
  }
}

TEST(UserConfigDir, XdgWhenAbsoluteElseDotConfigBelowHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string want;
  };
  // A relative or empty XDG value is ignored in favour of the home folder. A slash at the end of
  // the home folder does not lead to a double one in the result.
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf"},
      {"relative/conf", "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {std::nullopt, "/home/u/", "/home/u/.config"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    test::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(userConfigDir(), c.want) << c.xdg.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kv
