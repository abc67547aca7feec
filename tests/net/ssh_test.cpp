// The SSH transport: the ssh command line, the marker dialogue and the
// failure messages, and the whole bootstrap against a private OpenSSH server
// on 127.0.0.1 (tests/support/sshd.sh), whose login script plays banners,
// foreign machines, sudo and read-only or noexec temporary folders.
#include "net/ssh.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "agent/agent.hpp"
#include "core/lang.hpp"
#include "net/agent_blob.hpp"
#include "support/ssh_fixture.hpp"
#include "support/support.hpp"
#include "sync/receiver.hpp"
#include "sync/sender.hpp"
#include "sys/stream.hpp"
#include "sys/sys.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// ---- the command line ----

// The command the server's shell runs, as the server sees it.
const std::string kExpectedBootstrap =
    R"KV(sh -c 'm=$(umask); umask 077; t=""; r=""; k="$HOME/.kovanta-agent"; )KV"
    R"KV(if [ -n "$HOME" ] && [ -d "$k" ] && [ ! -h "$k" ] && [ -O "$k" ]; then rm -rf "$k"; fi; )KV"
    R"KV(c() { [ -z "$r" ] || rm -rf "$r"; [ -z "$t" ] || rm -rf "$t"; }; )KV"
    R"KV(trap c EXIT; trap "exit 129" HUP; trap "exit 130" INT; trap "exit 141" PIPE; trap "exit 143" TERM; )KV"
    R"KV(p() { r=$(mktemp -d "$1/.kv-agent-XXXXXXXXXX" 2>/dev/null) && return 0; r=""; i=0; )KV"
    R"KV(while [ $i -lt 99 ]; do i=$((i+1)); x="$1/.kv-agent-$$-$i"; )KV"
    R"KV(if mkdir "$x" 2>/dev/null; then r="$x"; return 0; fi; [ -e "$x" ] || [ -h "$x" ] || return 1; done; )KV"
    R"KV(return 1; }; )KV"
    R"KV(for d in "${TMPDIR:-/tmp}" /var/tmp "$HOME"; do if p "$d"; then t="$r"; r=""; break; fi; done; )KV"
    R"KV(if [ -z "$t" ]; then echo "KV-ERR notmp"; exit 81; fi; f="$t/.kv-agent-kovanta"; )KV"
    R"KV(echo "KV-HELLO $(uname -s -m)"; : > "$f"; chmod 700 "$f"; read n || exit 82; )KV"
    R"KV(if ! head -c "$n" | gzip -dc > "$f" 2>/dev/null; then echo "KV-ERR unpack"; exit 83; fi; )KV"
    R"KV(if ! "$f" agent-check >/dev/null 2>&1; then ok=""; for d in /var/tmp "$HOME" /dev/shm; do )KV"
    R"KV(if p "$d"; then g="$r/.kv-agent-kovanta"; )KV"
    R"KV(if cp "$f" "$g" 2>/dev/null && chmod 700 "$g" && "$g" agent-check >/dev/null 2>&1; then )KV"
    R"KV(rm -rf "$t"; t="$r"; r=""; f="$g"; ok=1; break; fi; rm -rf "$r"; r=""; fi; done; )KV"
    R"KV(if [ -z "$ok" ]; then echo "KV-ERR noexec"; exit 84; fi; fi; )KV"
    R"KV(umask "$m"; exec "$f" agent-stdio --self-delete')KV";

// The order is fixed options, port, key, extra options, target, remote command. The target must
// follow the options and the command must come last, because ssh takes what follows the target as
// the remote command. kExpectedBootstrap spells the script out in full, so a change to the
// bootstrap has to be made there as well.
TEST(SSHCommandLine, ArgumentsInTheirOrder) {
  ConnSpec spec;
  spec.mode = ConnMode::Ssh;
  spec.sshTarget = "root@203.0.113.10";
  spec.sshPort = 2222;
  spec.sshKey = "id";
  spec.sshOpts = {"A=1", "B=2"};
  std::vector<std::string> expected = {"-T", "-o", "ServerAliveInterval=20", "-o", "ServerAliveCountMax=6",
                                       "-p", "2222", "-i", "id", "-o", "A=1", "-o", "B=2", "root@203.0.113.10",
                                       kExpectedBootstrap};
  EXPECT_EQ(sshArguments(spec), expected);

  struct Case {
    // Zero and negative values leave -p out, so ssh's own configuration decides. An explicit 22 is
    // passed on although it is the usual port.
    int port;
    // A path with a space stays one list element without quoting, since no local shell splits
    // these arguments.
    std::string key;
    bool sudo;
    std::vector<std::string> arguments;
  };
  // With -n sudo fails at once where it would need a password, rather than asking for one on a
  // connection that has no terminal.
  const std::string sudoBootstrap = "sudo -n " + kExpectedBootstrap;
  const Case cases[] = {
      {0, "", false,
       {"-T", "-o", "ServerAliveInterval=20", "-o", "ServerAliveCountMax=6", "h", kExpectedBootstrap}},
      {-1, "", false,
       {"-T", "-o", "ServerAliveInterval=20", "-o", "ServerAliveCountMax=6", "h", kExpectedBootstrap}},
      {22, "", false,
       {"-T", "-o", "ServerAliveInterval=20", "-o", "ServerAliveCountMax=6", "-p", "22", "h", kExpectedBootstrap}},
      {0, "/k ey", true,
       {"-T", "-o", "ServerAliveInterval=20", "-o", "ServerAliveCountMax=6", "-i", "/k ey", "h", sudoBootstrap}},
  };
  ConnSpec keep;
  keep.sshTarget = "h";
  keep.keepAgent = true;
  // Keeping the agent swaps the whole remote command for another script, which is still the last
  // argument.
  EXPECT_EQ(sshArguments(keep).back(), kKeepBootstrapLine);
  for (const Case& c : cases) {
    ConnSpec s;
    s.sshTarget = "h";
    s.sshPort = c.port;
    s.sshKey = c.key;
    s.sudo = c.sudo;
    EXPECT_EQ(sshArguments(s), c.arguments) << c.port << " " << c.key;
  }
}

TEST(SSHCommandLine, BootstrapLineIsOneShellCommand) {
  // The line must survive the remote shell as one "sh -c" argument.
  // The login's file-creation mask is kept for the agent.
  EXPECT_TRUE(kBootstrapLine.starts_with("sh -c 'm=$(umask); umask 077; "));
  // A successful exec replaces the shell, so its EXIT trap no longer cleans up. From then on
  // removing the file is the agent's task, which is what --self-delete asks for. The mask is put
  // back just before, after the private 077 has covered the files the script made.
  EXPECT_TRUE(kBootstrapLine.ends_with("umask \"$m\"; exec \"$f\" agent-stdio --self-delete'"));
  // The two quotes are the ones around the script. A third one inside would end the argument early
  // and hand the rest to the login shell.
  EXPECT_EQ(std::count(kBootstrapLine.begin(), kBootstrapLine.end(), '\''), 2);
  EXPECT_TRUE(kKeepBootstrapLine.starts_with("sh -c 'm=$(umask); umask 077; "));
  EXPECT_EQ(std::count(kKeepBootstrapLine.begin(), kKeepBootstrapLine.end(), '\''), 2);
}

TEST(SSHCommandLine, WindowsPlaces) {
  // With both values empty the system folder falls back to C:\Windows and the program folder adds
  // no places. Sysnative is the name under which a 32-bit process reaches the real System32.
  EXPECT_EQ(windowsSSHPlaces("", ""), (std::vector<std::string>{"C:\\Windows\\System32\\OpenSSH\\ssh.exe",
                                                                "C:\\Windows\\Sysnative\\OpenSSH\\ssh.exe"}));
  // The system's own client comes before one in the program folder, and the one that Git brings
  // comes last.
  EXPECT_EQ(windowsSSHPlaces("D:\\Win", "D:\\Programme"),
            (std::vector<std::string>{"D:\\Win\\System32\\OpenSSH\\ssh.exe", "D:\\Win\\Sysnative\\OpenSSH\\ssh.exe",
                                      "D:\\Programme\\OpenSSH\\ssh.exe", "D:\\Programme\\Git\\usr\\bin\\ssh.exe"}));
}

TEST(SSHCommandLine, FindsSSHOnlyInTheSearchPath) {
  const char* saved = std::getenv("PATH");
  // Copied at once, because the pointer from getenv need not stay valid once setenv changes the
  // variable.
  std::string path = saved ? saved : "";
  test::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  // Both lookups happen while PATH names just an empty folder. Nothing between the two setenv
  // calls may return early, or later tests would run with that path.
  std::string none = findSSH();
  ConnSpec spec;
  spec.sshTarget = "h";
  auto r = connectSSH(spec);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(none, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Auf diesem Rechner wurde kein SSH-Programm gefunden.\n      Windows: \"OpenSSH-Client\" unter "
            "Einstellungen > Optionale Features installieren – oder den Modus \"Gegenstelle\" verwenden.");
  // The positive check applies just where ssh is in its usual place, so a machine without it does
  // not fail here.
  if (::access("/usr/bin/ssh", X_OK) == 0) {
    EXPECT_FALSE(findSSH().empty());
  }
}

// ---- messages ----

TEST(SSHFailure, EveryMessage) {
  ConnSpec spec;
  spec.sshTarget = "root@203.0.113.10";
  // A copy that differs in sudo alone, because exit code 1 is read differently with and without
  // it.
  ConnSpec sudo = spec;
  sudo.sudo = true;
  struct Case {
    std::string line;
    int code;
    // Points at the two local specs above, which must outlive the table.
    const ConnSpec* spec;
    std::string message;
  };
  const Case cases[] = {
      {"KV-ERR notmp", 81, &spec,
       "Auf dem Zielserver gibt es kein beschreibbares Verzeichnis für den Agenten (/tmp, /var/tmp, Home)."},
      {"KV-ERR unpack", 83, &spec,
       "Der Agent konnte auf dem Zielserver nicht entpackt werden (fehlt gzip/head oder ist der Datenträger voll?)."},
      {"KV-ERR noexec", 84, &spec,
       "Der Agent lässt sich auf dem Zielserver nicht starten (Verzeichnisse mit \"noexec\" eingehängt?).\n      "
       "Alternative: Kovanta dort starten und den Modus \"Gegenstelle\" verwenden."},
      // The marker wins over the exit code.
      {"KV-ERR notmp", 255, &spec,
       "Auf dem Zielserver gibt es kein beschreibbares Verzeichnis für den Agenten (/tmp, /var/tmp, Home)."},
      {"", 127, &sudo, "Auf dem Zielserver fehlt eine Standard-Shell (sh)."},
      {"", 255, &spec,
       "SSH-Verbindung zu root@203.0.113.10 fehlgeschlagen (Anmeldung oder Netzwerk) – Details siehe SSH-Meldung "
       "oben."},
      {"", 1, &sudo,
       "\"sudo\" verlangt auf dem Zielserver ein Passwort. --sudo funktioniert nur mit passwortlosem sudo "
       "(NOPASSWD)."},
      {"", 1, &spec, "Der Agent konnte auf dem Zielserver nicht gestartet werden (SSH-Exit-Code 1)."},
      {"KV-ERR disk", 1, &spec, "Unerwartete Antwort des Zielservers: KV-ERR disk"},
      {"", -1, &spec,
       "Die SSH-Verbindung wurde beendet, bevor der Agent auf dem Zielserver lief (ssh wurde durch ein Signal "
       "beendet)."},
  };
  // A known marker decides first, so "KV-ERR notmp" with code 255 still speaks of the missing
  // folder and not of the login. Without a marker the code decides: 127, 255, and 1 together with
  // sudo have their own texts, -1 stands for an end by signal, and others such as a plain 1 are
  // named by number. An unknown marker is quoted as it came.
  for (const auto& c : cases) EXPECT_EQ(sshFailure(c.line, c.code, *c.spec), c.message) << c.line << " " << c.code;

  // The language is shared by the whole process. The checks up to the reset are non-fatal ones, so
  // the reset is reached even when one of them fails.
  setLang("en");
  EXPECT_EQ(sshFailure("", 255, spec),
            "SSH connection to root@203.0.113.10 failed (login or network) – Details siehe SSH-Meldung oben.");
  EXPECT_EQ(sshFailure("", -1, spec),
            "The SSH connection ended before the agent ran on the target server (ssh was ended by a signal).");
  EXPECT_EQ(sshFailure("KV-ERR unpack", 83, spec),
            "Der Agent konnte auf dem Zielserver nicht entpackt werden (fehlt gzip/head oder ist der Datenträger "
            "voll?).");
  setLang("");
}

// ---- the marker dialogue ----

struct MarkerRun {
  // Empty when the output ended or the limit was reached before a marker was found.
  std::optional<std::string> line;
  std::string rest;  // what reading on through the stream gives afterwards
};

// Feeds output to readMarkerLine as a server would and then drains the stream. The rest shows that
// the bytes behind the marker line are neither lost nor swallowed.
MarkerRun markersOf(const std::string& output, std::vector<std::string_view> prefixes) {
  auto [ours, theirs] = memoryPipePair(4 << 20);
  // Writing happens on a thread of its own, so reading can begin before all of the output is
  // written. The thread refers to output, which holds because it is joined before the function
  // returns.
  std::thread writer([&, peer = std::move(theirs)]() mutable {
    (void)peer->writeAll(output);
    // The close gives the reader its end of stream. Without it, output that has no marker would
    // leave readMarkerLine waiting.
    peer->close();
  });
  // out is not used again, but it stays in scope so that the stream's input keeps its other end.
  auto [in, out] = memoryPipePair();  // an input nobody reads
  MarkerStream stream(std::move(ours), std::move(in));
  MarkerRun run;
  run.line = readMarkerLine(stream, prefixes);
  char buf[4096];
  while (true) {
    // Reading goes through the same MarkerStream and not the pipe below it, since bytes after the
    // line may already have been taken from the pipe while the marker was sought.
    auto n = stream.readSome(buf);
    if (!n || *n == 0) break;
    run.rest.append(buf, *n);
  }
  writer.join();
  return run;
}

TEST(MarkerLine, FoundBehindBannersAndLoginNoise) {
  const std::vector<std::string_view> hello = {"KV-HELLO ", "KV-ERR "};
  struct Case {
    std::string output;
    std::optional<std::string> line;
    std::string rest;
  };
  const std::string agentLine = std::string(kAgentLinePrefix) + "\n";
  // A marker at the very start of a line wins and keeps the whole line, so "KV-HELLO Linux x86_64
  // KV-HELLO again" comes back complete. Elsewhere the last occurrence counts: "echo KV-HELLO x
  // KV-HELLO Linux x86_64" gives the part from the second marker on. The prefix includes its
  // blank, so "KV-HELLO?" is no match, and a carriage return before the line feed is dropped.
  const Case cases[] = {
      {"KV-HELLO Linux x86_64\nKV-READY\n", "KV-HELLO Linux x86_64", "KV-READY\n"},
      {"Willkommen\n\nWartung am Sonntag\nKV-HELLO Linux x86_64\n", "KV-HELLO Linux x86_64", ""},
      {"Letzte Anmeldung: gestern KV-HELLO Linux aarch64\r\n", "KV-HELLO Linux aarch64", ""},
      // The last occurrence: a script that echoed the marker first.
      {"KV-HELLO? KV-HELLO Linux x86_64\n", "KV-HELLO Linux x86_64", ""},
      {"KV-HELLO Linux x86_64 KV-HELLO again\n", "KV-HELLO Linux x86_64 KV-HELLO again", ""},
      {"echo KV-HELLO x KV-HELLO Linux x86_64\n", "KV-HELLO Linux x86_64", ""},
      {"motd KV-ERR notmp\n", "KV-ERR notmp", ""},
      {"no marker\nat all", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto run = markersOf(c.output, hello);
    EXPECT_EQ(run.line, c.line) << c.output;
    EXPECT_EQ(run.rest, c.rest) << c.output;
  }
  // The agent's line starts with a NUL; what follows it is the Channel's.
  std::string frames("H\0\0\0\x03{}\n", 8);
  // The frame bytes contain NULs, so their length of 8 is given explicitly: a letter, four bytes
  // holding 3, and three bytes of content. The marker is found behind "noise" on the same line,
  // while the plain "KV-READY?" before it does not match, because the wanted prefix begins with a
  // NUL.
  auto run = markersOf("KV-READY?\nnoise" + agentLine + frames, {kAgentLinePrefix, "KV-ERR "});
  EXPECT_EQ(run.line, std::string(kAgentLinePrefix));
  EXPECT_EQ(run.rest, frames);
}

TEST(MarkerLine, GivesUpAfterOneMebibyte) {
  const std::vector<std::string_view> hello = {"KV-HELLO "};
  // Grows by whole lines of 1000 bytes until it is at least as long as the limit, so the marker
  // appended to it lies entirely beyond the part that is searched.
  std::string flood;
  while (flood.size() < kMarkerLimit) flood += std::string(999, 'x') + "\n";
  EXPECT_EQ(markersOf(flood + "KV-HELLO Linux x86_64\n", hello).line, std::nullopt);
  // One line of more than the limit without a line feed.
  EXPECT_EQ(markersOf(std::string(kMarkerLimit + 10, 'y') + "KV-HELLO Linux x86_64\n", hello).line, std::nullopt);
  // The counterpart within the limit: the marker line has 22 bytes with its line feed, so it ends
  // 78 bytes before the limit.
  std::string below(kMarkerLimit - 100, 'z');
  // The line feed makes the marker begin a line of its own, after one long line of filler.
  below.back() = '\n';
  EXPECT_EQ(markersOf(below + "KV-HELLO Linux x86_64\n", hello).line, "KV-HELLO Linux x86_64");
}

// ---- the bootstrap through real ssh ----

// The program the tests push: the kovanta binary, compressed as the own
// program is (the test program's own file is no agent).
const std::string& agentImage() {
  // Built on first use and then shared, so the compression runs once for the whole test program.
  // Views of this string stay valid until the program ends, which localAgent relies on.
  static const std::string image = [] {
    // An agent already appended to the binary is taken as it is. Compressing the program itself is
    // the fallback.
    if (auto built = appendedAgent(test::kovantaBinary())) return std::move(*built);
    auto gz = compressProgram(test::kovantaBinary());
    // An exception leaves the static uninitialised, so the next call tries again instead of using
    // an empty image.
    if (!gz) throw std::runtime_error(gz.error().text());
    return *gz;
  }();
  return image;
}

// Offers the test image for every architecture and notes which was asked for.
AgentSource localAgent(std::vector<std::string>* asked = nullptr) {
  // asked is captured as a plain pointer, so the vector must live as long as the returned source.
  // With null nothing is recorded.
  return [asked](std::string_view arch) -> Result<std::string_view> {
    // One entry per call, so a test can also see how often an image was requested.
    if (asked) asked->emplace_back(arch);
    return std::string_view(agentImage());
  };
}

std::vector<std::string> leftovers(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    // With the error code a folder that does not exist gives an empty range instead of an
    // exception, and so counts as having no leftovers.
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.path().filename().string().starts_with(".kv-agent-")) out.push_back(entry.path().string());
  }
  return out;
}

// The shell of a failed bootstrap removes its file when it ends, which may
// be a moment after ssh was killed.
std::vector<std::string> leftoversAfterAWhile(const std::vector<std::string>& folders) {
  // Looks again every 50 ms and returns as soon as nothing is left, so the ten seconds are spent
  // just when something stays behind. The last list found is returned, which lets a failing check
  // name the files.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto found = leftovers(folders);
  while (!found.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = leftovers(folders);
  }
  return found;
}

// The Hello exchange the controller makes on a fresh channel.
Result<Hello> greet(Channel& ch) {
  // If sending fails, that error is returned and nothing is read. Otherwise the result is the
  // peer's Hello or the reason why none came.
  KV_TRY(ch.sendMsg(kFrameHello, makeHello(nullptr)));
  return recvAs<Hello>(ch, kFrameHello);
}

Status sayGoodbye(Channel& ch) {
  KV_TRY(ch.sendMsg(kFrameQuit, EmptyMsg{}));
  // The frame has to leave before the caller closes the channel, or the agent would see a broken
  // connection instead of a goodbye.
  return ch.flush();
}

class SSHServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // server_ stays null when no server is available. The other helpers use it without a check, so
    // they depend on this step having succeeded.
    test::takeTestSSHServer(server_);
    if (!server_) return;
    tmp_ = work_ / "tmp";
    vartmp_ = work_ / "vartmp";
    test::makeDirs(tmp_);
    test::makeDirs(vartmp_);
  }

  // A login as the tests' user; the scenario picks what the login script does.
  ConnSpec spec(const std::string& key = "id_plain", const std::string& scenario = "") const {
    ConnSpec s;
    s.mode = ConnMode::Ssh;
    s.sshTarget = server_->user + "@127.0.0.1";
    s.sshPort = server_->port;
    s.sshKey = server_->dir + "/" + key;
    // All variables share one SetEnv option, separated by blanks, and that option is the last
    // element of sshOpts. withHome appends to this last element and the shared-folder test
    // replaces it, so nothing may be added after it.
    std::string env = "SetEnv=TMPDIR=" + tmp_ + " KV_TEST_VARTMP=" + vartmp_;
    if (!scenario.empty()) env += " KV_TEST_SCENARIO=" + scenario;
    // BatchMode turns a question into a failure, so a test cannot hang at a prompt. Host keys are
    // checked strictly against the server's own file, and the system-wide list is left out, which
    // makes the outcome independent of the machine's ssh setup.
    s.sshOpts = {"BatchMode=yes", "IdentitiesOnly=yes", "StrictHostKeyChecking=yes",
                 "UserKnownHostsFile=" + server_->dir + "/known_hosts", "GlobalKnownHostsFile=/dev/null", env};
    return s;
  }

  void expectNothingLeft() const {
    // Looks in the two folders that spec hands to the login and nowhere else. A leftover in
    // another place would not show here.
    EXPECT_EQ(leftoversAfterAWhile({tmp_, vartmp_}), std::vector<std::string>{});
  }

  // Connects, exchanges Hellos, says goodbye.
  void expectSession(const ConnSpec& s, const AgentSource& agents) {
    // The fatal checks in this helper end the helper and not the test that called it, so a loop
    // over several logins goes on with the next one.
    auto ch = connectSSH(s, agents);
    ASSERT_TRUE(ch) << ch.error().text();
    EXPECT_EQ((*ch)->label(), "ssh:" + s.sshTarget);
    auto peer = greet(**ch);
    ASSERT_TRUE(peer) << peer.error().text();
    // The number is written out, so a change to the protocol version that the agent reports needs
    // a change here.
    EXPECT_EQ(peer->proto, 2);
    EXPECT_TRUE(peer->allowSend && peer->allowRecv);
    EXPECT_TRUE(sayGoodbye(**ch));
    (*ch)->close();
  }

  void expectFailure(const ConnSpec& s, const AgentSource& agents, const std::string& message) {
    auto ch = connectSSH(s, agents);
    ASSERT_FALSE(ch) << "connected";
    // The whole text is compared, so the advice that follows the reason is part of what is
    // checked.
    EXPECT_EQ(ch.error().text(), message);
  }

  void needMounts() {
    // mounts is either "yes" or the reason why the server cannot use mounts, which is shown as it
    // stands.
    if (server_->mounts != "yes") GTEST_SKIP() << server_->mounts;
  }

  const test::TestSSHServer* server_ = nullptr;
  test::TempDir work_;
  // tmp_ becomes the login's TMPDIR. vartmp_ is passed to the login script under a name of its
  // own.
  std::string tmp_, vartmp_;
};

// The tree covers what a transfer can get wrong: an empty file, a name and content outside ASCII,
// three mebibytes of random bytes that do not compress, 200000 equal bytes that compress very
// well, a relative link and a read-only file.
void buildTree(const std::string& root) {
  test::makeDirs(root + "/a/b/c");
  test::writeFile(root + "/leer.txt", "");
  test::writeFile(root + "/klein.txt", "Hallo Welt\n");
  test::writeFile(root + "/a/Umlaute äöü ß.txt", "äöüß");
  std::string big(3 << 20, '\0');
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  test::writeFile(root + "/a/b/zufall.bin", big);
  test::writeFile(root + "/a/b/c/text.log", std::string(200000, 'k'));
  // The target is relative to the link's own folder: from a/ it leads to klein.txt in the root.
  // Copied literally, it still points inside the tree at the new place.
  fs::create_symlink("../klein.txt", root + "/a/link");
  // Done after the content is written, since an account other than root could not open the file
  // for writing afterwards.
  fs::permissions(root + "/klein.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// Sends the local tree `source` into `target` on the agent's side.
Result<ReceiverStats> pushTree(Channel& channel, const Hello& peer, const std::string& source,
                               const std::string& target) {
  // The agent first has to accept the target. Only after that reply does the channel belong to the
  // Sender, so the order of request, answer and run must stay. A refusal returns here before any
  // file is sent.
  KV_TRY(channel.sendMsg(kFrameReceiveRequest, RecvReq{target, RecvOpts{}, makeHello(nullptr).os}));
  (void)KV_TRY(recvAs<OKMsg>(channel, kFrameAccepted));
  SenderConfig config;
  config.src = source;
  // Taken from the Hello that the peer sent, so greet must have run on this channel before.
  config.peerOS = peer.os;
  Sender sender(channel, config);
  return sender.run();
}

TEST_F(SSHServer, PushAndPullATreeThroughThePushedAgent) {
  std::string source = work_ / "quelle", there = work_ / "ziel", back = work_ / "zurueck";
  buildTree(source);
  auto ch = connectSSH(spec(), localAgent());
  ASSERT_TRUE(ch) << ch.error().text();
  Channel& channel = **ch;
  auto peer = greet(channel);
  ASSERT_TRUE(peer) << peer.error().text();

  auto push = pushTree(channel, *peer, source, there);
  ASSERT_TRUE(push) << push.error().text();
  EXPECT_EQ(push->failed, 0);
  // Compared before pulling, so an error on the way there is not mistaken for one on the way back.
  EXPECT_EQ(test::treeSnapshot(there), test::treeSnapshot(source));

  // Called on the spot. The lambda gives KV_TRY a function to return from, so each failing step
  // arrives as one Status. The roles are now reversed: the agent sends what it received before,
  // and the receiver here writes it to a third folder.
  auto pull = [&]() -> Status {
    SendReq req;
    req.src = there;
    req.peerOS = makeHello(nullptr).os;
    KV_TRY(channel.sendMsg(kFrameSendRequest, req));
    (void)KV_TRY(recvAs<OKMsg>(channel, kFrameAccepted));
    ReceiverConfig config;
    config.root = back;
    config.umask = processUmask();
    Receiver receiver(channel, config);
    KV_TRY(receiver.run());
    // A non-fatal check, because a fatal one returns without a value and could not stand in a
    // lambda that returns a Status.
    EXPECT_EQ(receiver.stats().failed, 0);
    return {};
  }();
  ASSERT_TRUE(pull) << pull.error().text();
  // Compared with the first tree and not with the copy, so the round trip as a whole is checked.
  // Both directions ran over one channel without a new login.
  EXPECT_EQ(test::treeSnapshot(back), test::treeSnapshot(source));
  EXPECT_TRUE(sayGoodbye(channel));
  channel.close();
  expectNothingLeft();
}

// Logins that differ from a plain one and still give a session: banners and
// login script output before the marker, a foreign machine, sudo, a
// temporary folder mounted noexec.
TEST_F(SSHServer, LoginsThatStillGiveASession) {
  struct Case {
    const char* scenario;
    bool sudo;
    bool needsMounts;
    std::vector<std::string> agentAsked;  // empty: not checked
    bool leavesNothing;
  } cases[] = {
      {"banner", false, false, {}, true},
      // The image is this machine's; the test is which one the server was given.
      {"aarch64", false, false, {"arm64"}, false},
      {"sudo-nopasswd", true, false, {}, true},
      {"noexec", false, true, {}, true},
  };
  // Reasons are gathered and reported after the loop. Skipping inside it would end the test and
  // leave the remaining logins untried.
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    if (c.needsMounts && server_->mounts != "yes") {
      skipped += std::string(c.scenario) + ": " + server_->mounts + "\n";
      continue;
    }
    ConnSpec s = spec("id_scenario", c.scenario);
    s.sudo = c.sudo;
    std::vector<std::string> asked;
    expectSession(s, localAgent(&asked));
    if (!c.agentAsked.empty()) {
      // Equality with a list of one element checks two things: the machine name aarch64 is turned
      // into arm64 before the source is asked, and the source is asked exactly once.
      EXPECT_EQ(asked, c.agentAsked);
    }
    if (c.leavesNothing) expectNothingLeft();
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(SSHServer, BootstrapFailuresSayWhy) {
  // A format string whose {} takes the machine name. As it is no compile-time constant, it is
  // wrapped in fmt::runtime where it is used.
  const std::string machine =
      "Der Zielserver hat die Prozessor-Architektur \"{}\" – dafür ist kein Agent enthalten (unterstützt: x86_64, "
      "aarch64).\n      Alternative: Kovanta dort starten und den Modus \"Gegenstelle\" verwenden.";
  const std::string unpack =
      "Der Agent konnte auf dem Zielserver nicht entpackt werden (fehlt gzip/head oder ist der Datenträger voll?).";
  // Eight mebibytes of random bytes from a fixed seed, which gzip rejects at the start while most
  // of the upload is still to come.
  std::string noise(8 << 20, '\0');
  std::mt19937 rng(11);
  for (auto& c : noise) c = static_cast<char>(rng());
  auto image = [](std::string bytes) {
    // The returned view points into the string held by the lambda itself, so it is valid as long
    // as that AgentSource lives. The table of cases keeps each source alive for the whole loop.
    return [bytes = std::move(bytes)](std::string_view) -> Result<std::string_view> { return std::string_view(bytes); };
  };
  auto amd64Only = [](std::string_view arch) -> Result<std::string_view> {
    // The text of this error does not reach the user: the expected message for this case is the
    // one about the architecture, with the server's own name aarch64 and not arm64.
    if (arch != "amd64") return fail(Error::plain("kein Agent"));
    return std::string_view(agentImage());
  };
  ConnSpec sudo = spec("id_scenario", "sudo-password");
  sudo.sudo = true;
  struct Case {
    std::string name;
    ConnSpec spec;
    AgentSource agents;
    std::string message;
  };
  const Case cases[] = {
      {"not Linux", spec("id_scenario", "freebsd"), localAgent(),
       "Der SSH-Modus unterstützt als Gegenseite nur Linux (gefunden: FreeBSD).\n      Für Windows-Gegenseiten bitte "
       "den Modus \"Gegenstelle\" verwenden."},
      {"32-bit ARM", spec("id_scenario", "armv7l"), localAgent(), fmt::format(fmt::runtime(machine), "armv7l")},
      {"no agent for the machine", spec("id_scenario", "aarch64"), amd64Only,
       fmt::format(fmt::runtime(machine), "aarch64")},
      {"upload not gzip", spec(), image("kein gzip"), unpack},
      // Large enough that the server has gone before the upload ends.
      {"upload broken early", spec(), image(noise), unpack},
      {"sudo wants a password", sudo, localAgent(),
       "\"sudo\" verlangt auf dem Zielserver ein Passwort. --sudo funktioniert nur mit passwortlosem sudo "
       "(NOPASSWD)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure(c.spec, c.agents, c.message);
    // Checked after each case, so a file left behind is traced to the login that left it and does
    // not show up in a later one.
    expectNothingLeft();
  }
}

TEST_F(SSHServer, NoWritableTemporaryFolder) {
  needMounts();
  expectFailure(spec("id_scenario", "notmp"), localAgent(),
                "Auf dem Zielserver gibt es kein beschreibbares Verzeichnis für den Agenten (/tmp, /var/tmp, Home).");
}

// ---- another user of the server ----

// What an entry looks like, to tell whether anybody touched it.
std::string entryState(const std::string& path) {
  struct stat st {};
  // lstat describes the entry itself. With stat a planted link would be reported as the file it
  // points to, and a replaced link could go unnoticed.
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, and
  // drops the type, which is reported separately.
  std::string owner = fmt::format(" (uid {}, mode {:o})", st.st_uid, st.st_mode & 07777);
  // Told apart before anything is opened: reading a FIFO that has no writer would block the test.
  // Only regular files are read, and their content becomes part of the state.
  if (S_ISFIFO(st.st_mode)) return "fifo" + owner;
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string() + owner;
  if (S_ISREG(st.st_mode)) return "file " + test::readFile(path) + owner;
  return fmt::format("type {:o}", st.st_mode & S_IFMT) + owner;
}

std::map<std::string, std::string> folderState(const std::string& folder) {
  std::map<std::string, std::string> out;
  // A missing folder throws here, unlike in leftovers, since the callers expect the folder to
  // exist. The map is keyed by name, so two states compare equal whatever order the entries were
  // listed in.
  for (const auto& entry : fs::directory_iterator(folder))
    out[entry.path().filename().string()] = entryState(entry.path().string());
  return out;
}

// A failed bootstrap's shell cleans up a moment after ssh has gone.
std::map<std::string, std::string> folderStateAfterAWhile(const std::string& folder,
                                                          const std::map<std::string, std::string>& expected) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto state = folderState(folder);
  // Waits for equality and not for an empty folder, because the planted entries have to stay. On a
  // timeout the last state is returned, so the failing check shows what differs.
  while (state != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = folderState(folder);
  }
  return state;
}

// Plants what an unprivileged user of the server can: under every name a
// bootstrap shell with one of the next `count` process numbers might pick,
// a FIFO, a link to `victim` or a runnable file of its own that touches
// `marker`, in turn. A child that drops to the account nobody does it with
// system calls alone, so that planting uses up no process numbers itself.
testing::AssertionResult plantAsNobody(const std::string& folder, const std::string& victim,
                                       const std::string& marker, int count) {
  // The kernel's last process number in this namespace. The bootstrap shell that follows gets a
  // later one, and count says how far ahead names are planted.
  long last = std::stol(test::readFile("/proc/sys/kernel/ns_last_pid"));
  std::vector<std::string> names;
  // Four names per process number. If the last number was 1000, the first are .kv-agent-1001,
  // .kv-agent-1001-x, .kv-agent-1001-1 and .kv-agent-1001-2. The last two are the first names the
  // script's mkdir loop tries, so it has to move on to -3. A count of 400 gives 1600 entries.
  for (long pid = last + 1; pid <= last + count; ++pid)
    for (const char* suffix : {"", "-x", "-1", "-2"}) names.push_back(fmt::format("{}/.kv-agent-{}{}", folder, pid, suffix));
  const std::string script = fmt::format("#!/bin/sh\ntouch '{}'\n", marker);
  const passwd* nobody = ::getpwnam("nobody");
  // The usual number of this account serves where the user database has no such entry.
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  pid_t child = ::fork();
  // Names and script text were built before the fork, so the child needs no memory allocation,
  // which may hang if another thread held the allocator's lock. It leaves through _exit, so the
  // test program's exit handlers do not run a second time.
  if (child == 0) {
    // Groups go first and the user last: once the user id is given up, the process may no longer
    // change its groups. Status 2 marks a failure here, 1 a failure while planting.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const char* name = names[i].c_str();
      // Three kinds over four names per process number means that the kinds shift: the plain name
      // is a FIFO for the first number (index 0), a link for the second (index 4) and a program
      // for the third (index 8). So three numbers in a row bring each suffix together with each
      // kind.
      if (i % 3 == 0 && ::mkfifo(name, 0666) != 0) ::_exit(1);
      if (i % 3 == 1 && ::symlink(victim.c_str(), name) != 0) ::_exit(1);
      if (i % 3 == 2) {
        // O_EXCL makes an existing name an error, so a planted entry is really one of this
        // account's own. The mode given here is reduced by the umask, which is why fchmod sets it
        // again afterwards.
        int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0700);
        if (fd < 0 || ::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size()) ||
            ::fchmod(fd, 0777) != 0)
          ::_exit(1);
        ::close(fd);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  // The check for a failed fork must come first, since waitpid with -1 would wait for some other
  // child of the test program.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return testing::AssertionFailure() << "fork failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return testing::AssertionFailure() << "nobody could not plant in " << folder << " (status " << status << ")";
  return testing::AssertionSuccess();
}

// The program file of the agent that runs from below `folder`, as the
// kernel names it ("… (deleted)" once the agent has removed it).
std::string runningAgentIn(const std::string& folder) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // The error code takes care of entries that are no processes and of processes that end while
    // the list is read. They are passed over.
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    // The slash keeps a sibling folder whose name merely begins the same way from matching.
    if (!ec && exe.string().starts_with(folder + "/")) return exe.string();
  }
  return {};
}

// Runs the bootstrap through the real ssh until the server is writing the
// agent, then kills ssh: a connection cut in the middle of the upload.
void cutUpload(const ConnSpec& s, const std::string& folder, const std::map<std::string, std::string>& planted) {
  std::vector<std::string> argv = sshArguments(s);
  // sshArguments leaves out the program, so it is put in front as the first word.
  argv.insert(argv.begin(), findSSH());
  auto ssh = test::Child::start(argv);
  std::string said;
  auto await = [&](std::string_view marker) {
    char buf[4096];
    // Output is collected in said, because a marker can be split over two reads. The end of the
    // stream or an error gives false instead of another round.
    while (said.find(marker) == std::string::npos) {
      auto n = ssh->stream()->readSome(buf);
      if (!n || *n == 0) return false;
      said.append(buf, *n);
    }
    return true;
  };
  const std::string& image = agentImage();
  ASSERT_TRUE(await("KV-HELLO ")) << said;
  // Follows the script's own order: after its greeting it reads a line with the size and then
  // takes that many bytes. The full size is announced but half is sent, so the server is left
  // waiting in the middle of the upload.
  ASSERT_TRUE(ssh->stream()->writeAll(fmt::format("{}\n", image.size())));
  ASSERT_TRUE(ssh->stream()->writeAll(std::string_view(image).substr(0, image.size() / 2)));
  auto writing = [&] {
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::error_code ec;
      // Looks for the program file in folders that were not planted. The script creates that file
      // empty, so a size above zero means that unpacking has begun. The error code must be tested
      // too: on failure file_size returns the largest possible value, which would also pass as
      // above zero.
      if (!planted.contains(entry.path().filename().string()) &&
          fs::file_size(entry.path() / ".kv-agent-kovanta", ec) > 0 && !ec)
        return true;
    }
    return false;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!writing() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Non-fatal, so that ssh is killed and waited for even when the server never got that far.
  EXPECT_TRUE(writing()) << "the server never began to write the agent";
  ::kill(ssh->pid(), SIGKILL);
  (void)ssh->wait();
}

TEST_F(SSHServer, AnotherUsersEntriesInASharedTemporaryFolderAreNeverUsed) {
  // Changing to another account takes root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another account needs root";
  // The account nobody must reach the shared folders below the test's own.
  ::chmod(work_.path().c_str(), 0755);
  const std::string victim = work_ / "gehoert-root", marker = work_ / "ausgefuehrt", source = work_ / "quelle";
  // Content and path serve as a probe: the planted links point here, so a write through one of
  // them would show up in this file.
  test::writeFile(victim, "gehört root\n");
  test::makeDirs(source + "/a");
  test::writeFile(source + "/a/datei.txt", "Inhalt\n");
  // A folder name that is shell text: run, it would touch the marker.
  const std::string shellText = "t$(touch${IFS}${KV_TEST_MARK})\"q";
  struct Case {
    std::string name;
    std::string scenario;  // nomktemp: the server has no mktemp
    std::string folder;
    bool cut;
  };
  const Case cases[] = {
      {"mktemp", "", "geteilt", false},
      {"mkdir where mktemp is missing", "nomktemp", "geteilt", false},
      {"upload cut", "", "geteilt", true},
      {"upload cut, mkdir", "nomktemp", "geteilt", true},
      {"shell text in TMPDIR", "", shellText, false},
      {"shell text in TMPDIR, mkdir", "nomktemp", shellText, false},
  };
  // Gives each case a folder of its own, fall1, fall2 and so on, so entries planted for one case
  // cannot affect the next.
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string place = work_ / fmt::format("fall{}", ++number), shared = place + "/" + c.folder;
    test::makeDirs(shared);
    ::chmod(place.c_str(), 0755);
    ::chmod(shared.c_str(), 01777);
    // The folder was just made world-writable with the sticky bit, like /tmp: any account may add
    // entries, but not remove those of others. Planting comes right before the login, so that the
    // shell's process number falls into the planted range.
    ASSERT_TRUE(plantAsNobody(shared, victim, marker, 400));
    // Taken after planting and before the login. It serves as the list of foreign names and as the
    // state the folder has to return to.
    const auto planted = folderState(shared);

    ConnSpec s = spec(c.scenario.empty() ? "id_plain" : "id_scenario", c.scenario);
    std::string quoted;  // as ssh's option parser reads it
    // Puts a backslash before a double quote or a backslash, so the name's ending )"q is written
    // as )\"q and arrives unchanged. The name uses ${IFS} in place of a blank, which would
    // otherwise end the value.
    for (char ch : shared) quoted += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    // Replaces the SetEnv option from spec, so TMPDIR is the shared folder in place of tmp_.
    // KV_TEST_MARK gives the text in the folder name a path to touch, should a shell ever run it.
    s.sshOpts.back() = "SetEnv=TMPDIR=" + quoted + " KV_TEST_MARK=" + marker +
                       (c.scenario.empty() ? "" : " KV_TEST_SCENARIO=" + c.scenario);
    if (c.cut) {
      cutUpload(s, shared, planted);
    } else {
      auto ch = connectSSH(s, localAgent());
      ASSERT_TRUE(ch) << ch.error().text();
      // The agent runs from a folder of its own, none of the planted ones.
      std::string program = runningAgentIn(shared);
      // Cuts off the shared folder and the slash after it. The min covers an empty program, which
      // is what comes back when no agent is found: substr past the end would throw, while this
      // gives an empty string and a failing check.
      std::string below = program.substr(std::min(program.size(), shared.size() + 1));
      std::string own = below.substr(0, below.find('/'));
      EXPECT_TRUE(own.starts_with(".kv-agent-") && !planted.contains(own)) << program;
      // For a folder .kv-agent-Ab12 the kernel's name ends in .kv-agent-Ab12/.kv-agent-kovanta
      // (deleted). The suffix shows that the agent has removed its file while it is still running.
      EXPECT_EQ(below, own + "/.kv-agent-kovanta (deleted)");
      auto peer = greet(**ch);
      ASSERT_TRUE(peer) << peer.error().text();
      const std::string target = place + "/ziel";
      auto pushed = pushTree(**ch, *peer, source, target);
      ASSERT_TRUE(pushed) << pushed.error().text();
      EXPECT_EQ(test::treeSnapshot(target), test::treeSnapshot(source));
      EXPECT_TRUE(sayGoodbye(**ch));
      (*ch)->close();
    }
    // Equality works in both directions: no planted entry was changed or removed, and the
    // bootstrap's own folder is gone, also after a cut upload, where the shell's trap has to
    // remove it.
    EXPECT_EQ(folderStateAfterAWhile(shared, planted), planted);
    // A marker would mean that a planted program was run or that the folder name was taken as
    // shell text.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(test::readFile(victim), "gehört root\n");
  }
}

// A login whose home folder is the test's own, so that a kept agent lands there.
ConnSpec withHome(ConnSpec s, const std::string& home) {
  // Relies on the SetEnv option being the last element, as spec leaves it. The leading blank
  // separates this variable from the ones before.
  s.sshOpts.back() += " KV_TEST_HOME=" + home;
  return s;
}

TEST_F(SSHServer, AKeptAgentRunsOnlyWhileItIsTheAgentAndGoesWithAPlainRun) {
  const std::string home = work_ / "home", folder = home + "/.kovanta-agent", kept = folder + "/kovanta";
  const std::string marker = work_ / "ausgefuehrt";
  test::makeDirs(home);
  ConnSpec s = withHome(spec("id_scenario", "plain"), home);
  s.keepAgent = true;
  expectSession(s, localAgent());
  struct stat first {};
  ASSERT_EQ(::stat(kept.c_str(), &first), 0) << "no agent was kept";
  struct stat dir {};
  // lstat, so a link in place of the folder would not pass as the folder it leads to.
  ASSERT_EQ(::lstat(folder.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  // The reference for the rest of the test: after each altered copy the file has to be back to
  // exactly these bytes.
  const std::string agent = test::readFile(kept);

  // The next run starts the kept copy as it is.
  expectSession(s, localAgent());
  struct stat second {};
  ASSERT_EQ(::stat(kept.c_str(), &second), 0);
  // The same inode means that the file was reused. A fresh upload put in place by a rename would
  // have brought a new one.
  EXPECT_EQ(second.st_ino, first.st_ino);

  // A copy that is not the agent is never run, and is replaced. Each is put
  // in place by a rename: the last run's agent may still be ending.
  const std::string script = "#!/bin/sh\ntouch '" + marker + "'\n";
  // One byte too long, the right length with a different last byte, and a script. The second
  // cannot be told by its size, so the content has to be looked at, and the script would leave the
  // marker if it were merely started.
  const std::string tampered[] = {agent + "x", agent.substr(0, agent.size() - 1) + "y", script};
  for (const std::string& content : tampered) {
    test::writeFile(folder + "/neu", content);
    ::chmod((folder + "/neu").c_str(), 0700);
    // A running program's file cannot be opened for writing. The rename changes just what the name
    // refers to and leaves the old file to the process that still uses it.
    ASSERT_EQ(::rename((folder + "/neu").c_str(), kept.c_str()), 0);
    expectSession(s, localAgent());
    EXPECT_FALSE(fs::exists(marker));
    // Compared inside EXPECT_TRUE, so a failure prints the short text and not two binary programs.
    EXPECT_TRUE(test::readFile(kept) == agent) << "the tampered copy was not replaced";
  }

  // Without the option the kept copy goes.
  expectSession(withHome(spec("id_scenario", "plain"), home), localAgent());
  // The plain bootstrap removes ~/.kovanta-agent at its start, provided it is a real folder that
  // belongs to the login.
  EXPECT_FALSE(fs::exists(folder));
  expectNothingLeft();
}

TEST_F(SSHServer, AKeptAgentsFolderThatIsNotPrivatelyTheLoginsIsRefused) {
  const std::string home = work_ / "home", elsewhere = work_ / "anderswo";
  test::makeDirs(home);
  test::makeDirs(elsewhere);
  // A link to a folder would pass a simple test for a directory, so this case needs the separate
  // test for links.
  fs::create_directory_symlink(elsewhere, home + "/.kovanta-agent");
  ConnSpec s = withHome(spec("id_scenario", "plain"), home);
  s.keepAgent = true;
  expectFailure(s, localAgent(),
                "Auf dem Zielserver lässt sich der Ordner ~/.kovanta-agent für den behaltenen Agenten nicht nutzen "
                "(kein Home, ein Link oder nicht im Besitz des Logins).");
  // The refusal has to come before anything is written, or the agent would have landed in the
  // folder behind the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Nor does a plain run follow the link to remove anything.
  expectSession(withHome(spec("id_scenario", "plain"), home), localAgent());
  // The bootstrap's removal is guarded by a test for links, so the link itself stays as well.
  EXPECT_TRUE(fs::is_symlink(home + "/.kovanta-agent"));
}

TEST_F(SSHServer, LoginFailuresKeepSSHsOwnWordsInTheApp) {
  ConnSpec wrongKey = spec("id_wrong");
  ConnSpec closedPort = spec();
  {
    // A port that nothing listens on: bound, never listened to.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the kernel picks a free one, and getsockname then reads
    // back which. The socket stays open during both attempts so that no other program can take the
    // port and start listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port is stored in network byte order and has to be converted before it goes on the
    // command line.
    closedPort.sshPort = ntohs(addr.sin_port);
    expectFailure(closedPort, localAgent(),
                  "SSH-Verbindung zu " + closedPort.sshTarget +
                      " fehlgeschlagen (Anmeldung oder Netzwerk) – Details siehe SSH-Meldung oben.");
    // In the app there is no terminal on which ssh's words could stand above the message, so with
    // gui set they are put into the message itself.
    closedPort.gui = true;
    auto r = connectSSH(closedPort, localAgent());
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("SSH-Verbindung zu " + closedPort.sshTarget +
                                             " fehlgeschlagen (Anmeldung oder Netzwerk). SSH meldet: "))
        << r.error().text();
    // Searched for within the text, since ssh adds words of its own around the reason.
    EXPECT_NE(r.error().text().find("Connection refused"), std::string::npos) << r.error().text();
  }
  expectFailure(wrongKey, localAgent(),
                "SSH-Verbindung zu " + wrongKey.sshTarget +
                    " fehlgeschlagen (Anmeldung oder Netzwerk) – Details siehe SSH-Meldung oben.");
  wrongKey.gui = true;
  setLang("en");
  auto r = connectSSH(wrongKey, localAgent());
  // Reset before the fatal check, which would otherwise leave the test with English still set for
  // those that follow.
  setLang("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SSH connection to " + wrongKey.sshTarget + " failed (login or network). SSH says: " +
                                  wrongKey.sshTarget + ": Permission denied (publickey).");
}

// ---- a substitute ssh that runs the remote command here ----

class SubstituteSSH : public ::testing::Test {
 protected:
  // The script records its arguments, drops the options and the target the
  // way ssh would consume them, and runs the rest after `prelude`.
  std::string script(const std::string& prelude) {
    std::string path = dir_ / "ersatz-ssh.sh";
    // Arguments are stored with a NUL after each one, since the bootstrap contains blanks and
    // quotes. The prelude runs after the recording, so one that exits replaces the server side
    // completely. The loop then drops -o, -p and -i with their values and -T alone, the next shift
    // drops the target, and the remaining words are joined for sh -c, as ssh does for the login
    // shell. TMPDIR leads the bootstrap into the test's folder.
    test::writeFile(path, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + args_ + "'\n" + prelude +
                              "\nwhile [ $# -gt 0 ]; do case \"$1\" in -o|-p|-i) shift 2 ;; -T) shift ;; *) break ;; "
                              "esac; done\nshift\nexport TMPDIR='" + dir_.path() + "'\nexec sh -c \"$*\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::vector<std::string> recordedArguments() const {
    std::string raw = test::readFile(args_);
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each argument ends in a NUL, so cutting at the NULs keeps empty arguments and adds none at
    // the end.
    for (std::size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(raw.substr(start, nul - start));
    return out;
  }
  test::TempDir dir_;
  // Initialised from dir_, so it must be declared after it.
  std::string args_ = dir_ / "args";
};

TEST_F(SubstituteSSH, TheProgramGetsExactlyTheArguments) {
  ConnSpec s;
  s.mode = ConnMode::Ssh;
  s.sshTarget = "test@localhost";
  s.sshPort = 2222;
  s.sshKey = "id";
  s.sshOpts = {"A=1", "B=2"};
  s.sshCmd = script("");
  auto ch = connectSSH(s, localAgent());
  ASSERT_TRUE(ch) << ch.error().text();
  auto peer = greet(**ch);
  EXPECT_TRUE(peer) << peer.error().text();
  EXPECT_TRUE(sayGoodbye(**ch));
  (*ch)->close();
  // Checks what the started process received, not just the list that sshArguments builds. The
  // bootstrap has to arrive as a single argument with its quotes intact.
  EXPECT_EQ(recordedArguments(),
            (std::vector<std::string>{"-T", "-o", "ServerAliveInterval=20", "-o", "ServerAliveCountMax=6", "-p", "2222",
                                      "-i", "id", "-o", "A=1", "-o", "B=2", "test@localhost", kExpectedBootstrap}));
  // The whole script ran here with TMPDIR set to this folder, so whatever the bootstrap left would
  // be found in it.
  EXPECT_EQ(leftoversAfterAWhile({dir_.path()}), std::vector<std::string>{});
}

TEST_F(SubstituteSSH, WhatTheServerSideEndsWith) {
  struct Case {
    std::string prelude;
    std::string message;
  };
  // The second case has a marker but no machine name after Linux, which counts as an unexpected
  // answer even though the exit code is 0. In the third the text is no marker, so the exit code
  // decides. In the last the shell kills itself, which leaves no exit code to report.
  const Case cases[] = {
      {"exit 127", "Auf dem Zielserver fehlt eine Standard-Shell (sh)."},
      {"echo 'KV-HELLO Linux'; exit 0", "Unerwartete Antwort des Zielservers: unerwartete Antwort des Zielservers"},
      {"echo 'Keine Shell erlaubt'; exit 3",
       "Der Agent konnte auf dem Zielserver nicht gestartet werden (SSH-Exit-Code 3)."},
      {"kill -KILL $$",
       "Die SSH-Verbindung wurde beendet, bevor der Agent auf dem Zielserver lief (ssh wurde durch ein Signal "
       "beendet)."},
  };
  for (const auto& c : cases) {
    ConnSpec s;
    s.sshTarget = "test@localhost";
    s.sshCmd = script(c.prelude);
    auto r = connectSSH(s, localAgent());
    ASSERT_FALSE(r) << c.prelude;
    EXPECT_EQ(r.error().text(), c.message) << c.prelude;
  }
  ConnSpec missing;
  missing.sshTarget = "h";
  missing.sshCmd = dir_ / "kein-ssh";
  auto r = connectSSH(missing, localAgent());
  ASSERT_FALSE(r);
  // Only the beginning is fixed. The system's reason for the failed start follows it.
  EXPECT_TRUE(r.error().text().starts_with("SSH konnte nicht gestartet werden: ")) << r.error().text();
}

TEST_F(SubstituteSSH, AnUploadCutShortStillSaysWhy) {
  // The server side gives up at once and goes; the rest of the upload
  // cannot be written, and its last words are still in ssh's output.
  ConnSpec s;
  s.sshTarget = "test@localhost";
  // The script reads the size line and leaves without taking any of the upload. It exits before
  // the bootstrap would run, so both the marker and code 83 come from here.
  s.sshCmd = script("echo 'KV-HELLO Linux x86_64'; read n; echo 'KV-ERR unpack'; exit 83");
  // Far more than a pipe holds, so writing must fail once the other side has gone. The error
  // expected is the server's marker and not that failed write.
  std::string big(8 << 20, 'x');
  auto r = connectSSH(s, [&](std::string_view) -> Result<std::string_view> { return std::string_view(big); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Der Agent konnte auf dem Zielserver nicht entpackt werden (fehlt gzip/head oder ist der Datenträger "
            "voll?).");
}

TEST_F(SubstituteSSH, ASilentServerIsGivenUpAfterTheGraceTime) {
  // An ssh that closes its output but does not end when its input ends:
  // the clean-up kills it after its grace time instead of hanging.
  ConnSpec s;
  s.sshTarget = "test@localhost";
  // Sending the output to /dev/null closes the pipe, so the controller sees the end of the output
  // while the process lives on. The second exec puts sleep in the shell's place, so the kill hits
  // the process that is waiting.
  s.sshCmd = script("exec >/dev/null; exec sleep 60");
  auto started = std::chrono::steady_clock::now();
  auto r = connectSSH(s, localAgent());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  // It was the clean-up's kill that ended the process, so the outcome reads as an end by signal.
  EXPECT_EQ(r.error().text(),
            "Die SSH-Verbindung wurde beendet, bevor der Agent auf dem Zielserver lief (ssh wurde durch ein Signal "
            "beendet).");
  // Half of the sixty seconds that the process would sleep, so the test fails if its natural end
  // was waited for.
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kv
