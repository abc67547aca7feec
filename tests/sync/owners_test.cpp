// Owners by name across two machines whose accounts have different numbers:
// a real Sender and a real Receiver on real files, each with its own account
// files, and a stand-in getent on PATH for accounts that only a directory
// (LDAP, SSSD) knows.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "scripted_sender.hpp"
#include "sync/sender.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using namespace kv::test;

struct Machine {
  std::string passwd, group;
};

// Account files for one side; getent off unless asked for.
AccountSources accountsOf(const TempDir& dir, const std::string& side, const Machine& m, std::string getent = "") {
  writeFile(dir / (side + "-passwd"), "root:x:0:0:root:/root:/bin/sh\n" + m.passwd);
  writeFile(dir / (side + "-group"), "root:x:0:\n" + m.group);
  return AccountSources{dir / (side + "-passwd"), dir / (side + "-group"), std::move(getent)};
}

// Pushes src into dst with a real Sender and Receiver over an in-memory pipe.
void push(const std::string& src, const std::string& dst, AccountSources from, AccountSources to, RecvOpts opts = {}) {
  auto [a, b] = memoryPipePair(4 << 20);
  Channel senderSide(std::shared_ptr<ByteStream>(std::move(a)), "sender");
  Channel receiverSide(std::shared_ptr<ByteStream>(std::move(b)), "receiver");
  ReceiverConfig rc = configFor(dst, std::move(opts));
  rc.accounts = std::move(to);
  Status received;
  std::thread rx([&] {
    Receiver receiver(receiverSide, std::move(rc));
    received = receiver.run();
    receiverSide.close();
  });
  Sender sender(senderSide, SenderConfig{.src = src, .peerOS = "posix", .accounts = std::move(from)});
  auto sent = sender.run();
  senderSide.close();
  rx.join();
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(received) << received.error().text();
}

std::string ownerOf(const std::string& path) {
  struct stat st = statOf(path);
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

// www-data is 33 on Debian and 48 elsewhere: the name decides, for a file
// sent alone as much as for the files of a folder.
TEST(Owners, FollowTheNameToTheTargetsNumber) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners can be set only as root";
  const Machine source{"web:x:4242:4242::/var/www:/bin/sh\n", "web:x:4243:\n"};
  const Machine target{"web:x:4848:4848::/var/www:/bin/sh\n", "web:x:4849:\n"};
  for (bool single : {true, false}) {
    SCOPED_TRACE(single ? "single file" : "folder");
    TempDir dir;
    const std::string src = dir / "src";
    plant(src + "/index.html", "<html>");
    ASSERT_EQ(::chown((src + "/index.html").c_str(), 4242, 4243), 0);
    push(single ? src + "/index.html" : src, dir / "dst", accountsOf(dir, "source", source),
         accountsOf(dir, "target", target));
    EXPECT_EQ(ownerOf(dir / "dst/index.html"), "4848:4849");
  }
}

// Accounts that only the directory knows: the stand-in getent plays the
// source's directory for numbers and the target's for names, the way two
// machines in different LDAP domains would answer.
TEST(Owners, AccountsFromTheDirectoryComeThroughGetent) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners can be set only as root";
  TempDir dir;
  makeDirs(dir / "bin");
  writeProgram(dir / "bin/getent",
               "echo \"$*\" >> \"" + dir / "getent.log" + "\"\n"
               "case \"$1 $2\" in\n"
               "  'passwd 5001') echo 'ldapuser:x:5001:5002::/home/ldapuser:/bin/sh' ;;\n"
               "  'group 5002') echo 'ldapgroup:*:5002:' ;;\n"
               "  'passwd ldapuser') echo 'ldapuser:x:6001:6002::/home/ldapuser:/bin/sh' ;;\n"
               "  'group ldapgroup') echo 'ldapgroup:*:6002:' ;;\n"
               "  'passwd liar') echo 'other:x:7001:7001::/:/bin/sh' ;;\n"
               "  *) exit 2 ;;\n"
               "esac\n");
  ScopedEnv path("PATH", dir.path() + "/bin:" + std::getenv("PATH"));
  const Machine none{};
  const std::string src = dir / "src";
  for (const char* name : {"a", "b", "c"}) {
    plant(src + "/" + name, name);
    ASSERT_EQ(::chown((src + "/" + name).c_str(), 5001, 5002), 0);
  }

  push(src, dir / "by-name", accountsOf(dir, "source", none, "getent"), accountsOf(dir, "target", none, "getent"));
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(ownerOf(dir / "by-name/" + name), "6001:6002") << name;
  // Each number and each name was asked once, however many files carry it.
  EXPECT_EQ(readFile(dir / "getent.log"), "passwd 5001\ngroup 5002\npasswd ldapuser\ngroup ldapgroup\n");

  push(src, dir / "chown", accountsOf(dir, "source", none), accountsOf(dir, "target", none, "getent"),
       recvOpts([](RecvOpts& o) { o.chown = "ldapuser"; }));
  EXPECT_EQ(ownerOf(dir / "chown/a"), "6001:6002");

  // An answer for another account than the one asked is no answer.
  AccountLookup lookup(accountsOf(dir, "check", none, "getent"));
  EXPECT_FALSE(lookup.userId("liar"));
  // Names that getent would read as an option or a number are never passed.
  for (const char* odd : {"-s", "1234", "a:b", "two words", ""}) EXPECT_FALSE(lookup.userId(odd)) << odd;
  EXPECT_EQ(lookup.queries(), 1);
}

}  // namespace
}  // namespace kv
