// The wizard as a person meets it: the pure helpers as tables, and the real
// binary on a pseudo-terminal, typed at like a keyboard, against a real
// `kovanta listen` on 127.0.0.1. Each dialogue does the real work, and the
// command it prints, run on its own, does the same.
#include "cli/wizard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "cli/ui.hpp"
#include "core/version.hpp"
#include "net/net_helpers.hpp"
#include "support/support.hpp"
#include "support/terminal.hpp"

namespace kv {
namespace {

using test::RunningListener;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// ---- pure helpers ---------------------------------------------------------------

TEST(DefaultTarget, FollowsTheSystemsOfBothSides) {
  struct Case {
    std::string source;
    PathSystem sourceOS, targetOS;
    std::string host, home, want;
  };
  // Between equal systems the source path is the suggestion. Windows to Linux gives home, umzug,
  // host, drive letter and path, with /root for an empty home. Linux to Windows gives C:\Umzug,
  // host and path. Characters unfit for a folder name become an underscore, as in WEB_01, and a
  // host that is empty or just "*" becomes "quelle".
  const std::vector<Case> cases = {
      {"/var/www", PathSystem::Posix, PathSystem::Posix, "web1", "/root", "/var/www"},
      {"C:\\inetpub\\wwwroot", PathSystem::Windows, PathSystem::Windows, "web1", "", "C:\\inetpub\\wwwroot"},
      {"C:\\inetpub\\wwwroot", PathSystem::Windows, PathSystem::Posix, "web1", "", "/root/umzug/web1/C/inetpub/wwwroot"},
      {"C:\\inetpub\\wwwroot\\", PathSystem::Windows, PathSystem::Posix, "web1", "/home/ops//", "/home/ops/umzug/web1/C/inetpub/wwwroot"},
      {"D:\\daten", PathSystem::Windows, PathSystem::Posix, "WEB*01", "/root", "/root/umzug/WEB_01/D/daten"},
      {"C:\\", PathSystem::Windows, PathSystem::Posix, "web1", "/root", "/root/umzug/web1/C"},
      {"D:\\daten", PathSystem::Windows, PathSystem::Posix, "", "/root", "/root/umzug/quelle/D/daten"},
      {"D:\\daten", PathSystem::Windows, PathSystem::Posix, "*", "/root", "/root/umzug/quelle/D/daten"},
      {"/var/www/", PathSystem::Posix, PathSystem::Windows, "lx1", "", "C:\\Umzug\\lx1\\var\\www"},
      {"/", PathSystem::Posix, PathSystem::Windows, "lx1", "", "C:\\Umzug\\lx1"},
      {"/srv", PathSystem::Posix, PathSystem::Windows, "db:2", "", "C:\\Umzug\\db_2\\srv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultTarget(c.source, c.sourceOS, c.targetOS, c.host, c.home), c.want)
        << c.source << " from " << c.host;
  }
}

TEST(QuoteArg, OnBothSystems) {
  struct Case {
    std::string text, posix, windows;
  };
  // Posix quoting uses single quotes, inside which the shell expands nothing; an apostrophe closes
  // the quotes, follows escaped, and reopens them. Windows quoting uses double quotes with a
  // backslash before an inner one. A ~ or # forces quotes only at the start of a word, so a~b#c
  // stays bare.
  const std::vector<Case> cases = {
      {"/var/www", "/var/www", "/var/www"},
      {"C:\\Daten\\web", "'C:\\Daten\\web'", "C:\\Daten\\web"},
      {"~kunde", "'~kunde'", "~kunde"},
      {"#1", "'#1'", "#1"},
      {"bild[1].png", "'bild[1].png'", "bild[1].png"},
      {"zwei\nZeilen", "'zwei\nZeilen'", "zwei\nZeilen"},
      {"a~b#c", "a~b#c", "a~b#c"},
      {"", "''", "\"\""},
      {"*.log", "'*.log'", "\"*.log\""},
      {"Eigene Dateien", "'Eigene Dateien'", "\"Eigene Dateien\""},
      {"it's", "'it'\\''s'", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'", "\"say \\\"hi\\\"\""},
      {"a;rm -rf /", "'a;rm -rf /'", "\"a;rm -rf /\""},
      {"$(id)", "'$(id)'", "\"$(id)\""},
      {"`id`", "'`id`'", "\"`id`\""},
      {"a&b|c<d>e?f", "'a&b|c<d>e?f'", "\"a&b|c<d>e?f\""},
      {"tab\there", "'tab\there'", "\"tab\there\""},
      {"user@host:2222", "user@host:2222", "user@host:2222"},
  };
  // The same text goes through both styles because the target system is a parameter, so Windows
  // quoting can be checked on Linux too.
  for (const Case& c : cases) {
    EXPECT_EQ(quoteArg(c.text, PathSystem::Posix), c.posix) << c.text;
    EXPECT_EQ(quoteArg(c.text, PathSystem::Windows), c.windows) << c.text;
  }
}

TEST(EquivalentCommand, SSHWithPortKeyExclusionAndTwoJobs) {
  ConnSpec spec;
  spec.mode = ConnMode::Ssh;
  spec.sshTarget = "root@203.0.113.10";
  spec.sshPort = 2222;
  spec.sshKey = "/root/.ssh/id umzug";
  TransferOpts opts;
  opts.deleteExtras = true;
  opts.chown = "www-data:www-data";
  opts.excludes = {"*.log", "cache"};
  opts.dryRun = true;  // never written
  // The expected text has no option for this value, so a changed retry count does not show up in
  // the printed command.
  opts.retries = 9;
  // Each job becomes a command of its own that repeats the connection and all options, so every
  // line can be run alone.
  const std::vector<Job> jobs = {{"/var/www", "/srv/www"}, {"/etc/nginx", "/srv/alt nginx"}};
  EXPECT_EQ(equivalentCommand("kovanta", Direction::Push, jobs, spec, opts, PathSystem::Posix),
            (std::vector<std::string>{
                "kovanta push --ssh root@203.0.113.10:2222 --ssh-key '/root/.ssh/id umzug' --delete --chown "
                "www-data:www-data --exclude '*.log' --exclude cache /var/www /srv/www",
                "kovanta push --ssh root@203.0.113.10:2222 --ssh-key '/root/.ssh/id umzug' --delete --chown "
                "www-data:www-data --exclude '*.log' --exclude cache /etc/nginx '/srv/alt nginx'",
            }));
  // Port 0 stands for no port given and an empty key path for no key file; both must vanish from
  // the command instead of appearing as empty options.
  spec.sshPort = 0;
  spec.sshKey.clear();
  opts = TransferOpts{};
  opts.excludes = {"*.log"};
  // The pattern gets double quotes here where the Posix command had single ones, and the
  // backslashes of the paths stay as they are.
  EXPECT_EQ(equivalentCommand("C:\\Tools\\kovanta.exe", Direction::Pull, {{"/var/www", "C:\\Umzug\\web"}}, spec, opts,
                              PathSystem::Windows),
            (std::vector<std::string>{"C:\\Tools\\kovanta.exe pull --ssh root@203.0.113.10 --exclude \"*.log\" "
                                      "/var/www C:\\Umzug\\web"}));
}

TEST(EquivalentCommand, DirectPeerWithTheKeyInDisplayForm) {
  ConnSpec spec;
  spec.mode = ConnMode::Direct;
  spec.host = "192.0.2.7";
  spec.port = 47600;
  // Stored in lower case without separators; the command must show it in upper case, in four
  // groups of five.
  spec.key = "70q2mxh41t9bnwc3fjpd";
  EXPECT_EQ(equivalentCommand("kovanta", Direction::Push, {{"/a", "/b"}}, spec, TransferOpts{}, PathSystem::Posix),
            (std::vector<std::string>{"kovanta push --peer kv://192.0.2.7:47600/70Q2M-XH41T-9BNWC-3FJPD /a /b"}));
}

TEST(CommandProgram, PathAsStartedOrTheProgramName) {
  EXPECT_EQ(commandProgram("/usr/local/bin/kovanta", PathSystem::Posix), "/usr/local/bin/kovanta");
  EXPECT_EQ(commandProgram("./kovanta", PathSystem::Posix), "./kovanta");
  EXPECT_EQ(commandProgram("kovanta", PathSystem::Posix), "kovanta");
  // An empty start path still has to give a command that can be typed, so the bare program name
  // takes its place.
  EXPECT_EQ(commandProgram("", PathSystem::Posix), "kovanta");
  EXPECT_EQ(commandProgram("C:\\Tools\\kovanta.exe", PathSystem::Windows), "C:\\Tools\\kovanta.exe");
}

TEST(ParsePicks, NumbersOrAPathOfItsOwn) {
  using Picks = std::optional<std::vector<std::size_t>>;
  // Typed numbers count from 1 and the result from 0: "1,3" gives 0 and 2.
  EXPECT_EQ(parsePicks("1,3", 3), Picks(std::vector<std::size_t>{0, 2}));
  // Blanks and semicolons separate as well as commas. The typed order and repeated numbers are
  // kept, so removing duplicates is not done here.
  EXPECT_EQ(parsePicks("3 1;1", 3), Picks(std::vector<std::size_t>{2, 0, 0}));
  // Empty pieces between or after separators are skipped, so a trailing comma does no harm.
  EXPECT_EQ(parsePicks(" 2 , ", 3), Picks(std::vector<std::size_t>{1}));
  // One piece that is not a valid number makes the whole answer no pick, and pickSources then
  // treats all of it as a path.
  EXPECT_EQ(parsePicks("1,x", 3), std::nullopt);
  EXPECT_EQ(parsePicks("4", 3), std::nullopt);
  EXPECT_EQ(parsePicks("0", 3), std::nullopt);
  // Only digits count, so a sign is refused even though the number behind it is in range.
  EXPECT_EQ(parsePicks("+1", 3), std::nullopt);
  EXPECT_EQ(parsePicks("1", 0), std::nullopt);
  // Separators alone name nothing, which differs from an empty list of picks: the result is
  // nullopt.
  EXPECT_EQ(parsePicks(",", 3), std::nullopt);
  EXPECT_EQ(parsePicks("/srv/data", 3), std::nullopt);
}

// A UI reading the given input from a pipe and writing into a file.
struct ScriptedUI {
  // The whole input is written before anyone reads, so it must fit into the pipe's buffer. Closing
  // the write end then makes the input end after the last answer.
  explicit ScriptedUI(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    in = fds[0];
    // The file has no name in the folder and disappears when its descriptor is closed. A file is
    // used instead of a pipe because it can be read again without taking the text away.
    out = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
    ui = std::make_unique<UI>(out, in, TermFacts{});
  }
  ~ScriptedUI() {
    ::close(in);
    ::close(out);
  }
  // Can be called at any time and repeatedly: pread leaves the file position alone, and lseek
  // leaves it at the end, where the UI goes on writing.
  std::string shown() const {
    std::string text(static_cast<std::size_t>(::lseek(out, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(out, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }
  test::TempDir dir;
  int in = -1, out = -1;
  std::unique_ptr<UI> ui;
};

TEST(PickSources, AnswersAreNumbersOrOnePathAndEveryPathIsChecked) {
  test::TempDir dir;
  test::makeDirs(dir / "a");
  test::makeDirs(dir / "b");
  test::makeDirs(dir / "c");
  const std::vector<Candidate> candidates = {
      {dir / "a", "erster"}, {dir / "b", "zweiter"}, {dir / "c", "dritter"}};
  // Marks what it resolved, so the test sees that every path went through it.
  auto existing = [&](const std::string& path) -> Result<std::string> {
    // The test folder's paths are the only ones accepted, so an answer mistaken for a path, such
    // as "1,x", fails here.
    if (!path.starts_with(dir.path())) return fail(Error::plain(path + ": gibt es nicht"));
    return path + "!";
  };
  // Three answers: "1,x" is no list of numbers and fails as a path, the empty line just repeats
  // the question, and the quoted "1,3" loses its quotes and picks the first and third folder.
  ScriptedUI s("1,x\n\n\"1,3\"\n");
  auto picked = pickSources(*s.ui, "Was soll übertragen werden?", candidates, existing);
  ASSERT_TRUE(picked) << picked.error().text();
  // The mark at the end of both paths proves that picked candidates are resolved too, not just
  // typed paths.
  EXPECT_EQ(*picked, (std::vector<std::string>{dir / "a!", dir / "c!"}));
  std::string shown = s.shown();
  EXPECT_TRUE(has(shown, fmt::format("\n    1) {:<34} erster\n", dir / "a"))) << shown;
  EXPECT_TRUE(has(shown, "  Nummer(n) mit Komma getrennt – oder einen eigenen Pfad eingeben: ")) << shown;
  EXPECT_TRUE(has(shown, "  [FEHLER] 1,x: gibt es nicht\n")) << shown;
  // Shown first, after the error, after the empty answer.
  std::size_t lists = 0;
  // Counts how often the question was printed by searching on from one place behind each hit.
  for (std::size_t pos = 0; (pos = shown.find("Was soll übertragen werden?", pos)) != std::string::npos; ++pos) ++lists;
  EXPECT_EQ(lists, 3u) << shown;

  // Without candidates there are no numbers to offer, so the prompt asks for a path alone, and
  // input that ends there cancels.
  ScriptedUI ended("");
  auto none = pickSources(*ended.ui, "Pfad?", {}, existing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errCancelled));
  EXPECT_TRUE(has(ended.shown(), "  Pfad eingeben: ")) << ended.shown();
}

// ---- the binary on a terminal ---------------------------------------------------

// The program on a fresh pseudo-terminal. Answers are typed as a keyboard
// sends them (Enter is a carriage return); what the terminal shows is
// collected with its line ends turned back into plain line breaks.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args, const std::string& cwd = {}) {
    // TERM=dumb keeps escape sequences out of the output, so the tests can search for plain text.
    // The two KV_ variables are named so that values from the tester's own environment do not
    // change the dialogue.
    auto child = test::startOnTerminal(args, {"TERM", "KV_LANG", "KV_KEY"}, {"TERM=dumb"}, 40, 200, cwd);
    pid_ = child.pid;
    master_ = child.master;
    EXPECT_GT(pid_, 0);
  }
  ~Terminal() {
    // A failed ASSERT can leave a test while the program still waits for input. It is killed and
    // then collected through exitCode(), which still reads from the terminal, so the close has to
    // come last. Once exit_ is set the process has been collected, and its pid must not be
    // signalled again.
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      (void)exitCode();
    }
    if (master_ >= 0) ::close(master_);
  }

  // Waits until the text shows after what earlier waits consumed.
  bool expect(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    // The limit covers the whole wait. Each read gets just the time that is left, so a program
    // that keeps printing other text cannot stretch it.
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The search begins behind the last match, so successive calls check the order of the texts
      // as well. Text in between is skipped, and a failed wait leaves the position where it was.
      if (auto at = shown_.find(text, consumed_); at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
  }
  // The rest of the line that the last expect ended in.
  std::string restOfLine() {
    while (shown_.find('\n', consumed_) == std::string::npos) {
      if (!readSome(30000)) break;
    }
    std::size_t end = shown_.find('\n', consumed_);
    // If no line break came, end is npos and the length is cut to what is there, so the unfinished
    // line is returned.
    std::string rest = shown_.substr(consumed_, end - consumed_);
    // Moves behind the line break, so the next expect starts on the following line.
    consumed_ = end == std::string::npos ? shown_.size() : end + 1;
    return rest;
  }
  void type(std::string_view answer) {
    // The terminal turns the carriage return into the line break that the program reads, and holds
    // lines typed before the program asks for them.
    std::string keys = std::string(answer) + "\r";
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Ctrl+D. The terminal reports the end of input only at the start of a line, so this must follow
  // a complete answer, not half-typed text.
  void endInput() { EXPECT_EQ(::write(master_, "\x04", 1), 1); }
  // Ctrl+C. The terminal turns this byte into an interrupt signal for the program running on it,
  // so no signal is sent from here.
  void interrupt() { EXPECT_EQ(::write(master_, "\x03", 1), 1); }
  // Reads to the end and returns the exit code.
  int exitCode() {
    // Reading on is necessary: a program whose output nobody takes would block once the terminal's
    // buffer is full and never exit. The loop ends when the terminal closes or stays quiet for 30
    // seconds.
    while (readSome(30000)) {
    }
    if (!exit_) {
      int status = 0;
      // Asks up to 300 times with a tenth of a second between, about 30 seconds in all. The loop
      // also ends once the process has been collected.
      for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(100000);
      // Only a process that is still running gives 0 here, and it is killed. For one already
      // collected the call gives -1 and leaves the status from the loop untouched.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      // A death by signal is reported as a shell does it: signal 9 gives 137, which cannot be
      // confused with a normal exit code of 0. The value is kept, so later calls do not wait for
      // the process again.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *exit_;
  }
  const std::string& shown() const { return shown_; }

 private:
  bool readSome(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    // False means no more text for now or ever: the time ran out, the terminal closed or reading
    // failed. Callers treat these alike and give up.
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child has gone
    for (ssize_t i = 0; i < n; ++i) {
      // Dropping every carriage return turns "\r\n" back into "\n", but it also joins the
      // successive states of a live line into one line.
      if (buf[i] != '\r') shown_ += buf[i];
    }
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::string shown_;
  // Position in shown_ behind the last text that expect or restOfLine accepted; it only moves
  // forward.
  std::size_t consumed_ = 0;
};

// Despite its name this is an ASSERT: a missing text returns from the enclosing function, which
// must therefore return void. Inside connect() it leaves just that helper, and the calling test
// goes on.
#define EXPECT_SHOWN(terminal, text) ASSERT_TRUE((terminal).expect(text)) << (terminal).shown()

// Holds nested folders, an empty file, a file of 300004 bytes whose different ending would reveal
// a lost tail, and a log file for the exclusion tests.
void buildTree(const std::string& root) {
  test::makeDirs(root + "/sub/deeper");
  test::writeFile(root + "/index.html", "<h1>hallo</h1>\n");
  test::writeFile(root + "/sub/data.bin", std::string(300000, 'x') + "ende");
  test::writeFile(root + "/sub/deeper/leer.txt", "");
  test::writeFile(root + "/debug.log", "nicht mitnehmen\n");
}

// The printed command run by a shell, as the operator would paste it.
test::RunResult runPrinted(const std::string& command) {
  test::RunOptions opts;
  // The command has to work from its own text, so a key or language from the tester's environment
  // must not help it.
  opts.unsetEnv = {"KV_KEY", "KV_LANG"};
  // A real shell splits the line, which puts the printed quoting to the test along with the
  // options.
  return test::runProgram({"/bin/sh", "-c", command}, opts);
}

std::string freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel chooses a free one at bind. getsockname then reads it back,
  // and ntohs converts it from network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

class WizardOverListen : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<RunningListener>(
        std::vector<std::string>{"listen", "--bind", "127.0.0.1", "--port", "0", "--key", test::kTestKey});
    // This text appears once the listener is up, so its port can be read afterwards. Port 0 above
    // lets parallel test runs avoid each other.
    ASSERT_TRUE(listener_->waitFor("Beenden mit Strg+C.")) << listener_->out();
    code_ = fmt::format("kv://127.0.0.1:{}/{}", listener_->port(), test::kTestKey);
  }
  // Connects a running wizard through the listener's code.
  void connect(Terminal& t) {
    // The caller must already have chosen sending or fetching in the main menu, since this
    // question follows from there.
    EXPECT_SHOWN(t, "Wie ist der andere Server erreichbar?");
    EXPECT_SHOWN(t, "Auswahl [1]: ");
    t.type("2");
    EXPECT_SHOWN(t, "Verbindungscode der Gegenstelle (kv://...) oder deren Adresse: ");
    t.type(code_);
    EXPECT_SHOWN(t, "[OK] Verbunden mit ");
  }

  test::TempDir dir_;
  std::unique_ptr<RunningListener> listener_;
  std::string code_;
};

TEST_F(WizardOverListen, PushThenThePrintedCommandDoesTheSame) {
  buildTree(dir_ / "quelle");
  Terminal t({});
  EXPECT_SHOWN(t, fmt::format("Kovanta {}  –  Datenumzug zwischen Servern", kVersion));
  EXPECT_SHOWN(t, "Dieser Server: ");
  EXPECT_SHOWN(t, "Was möchtest du tun?");
  EXPECT_SHOWN(t, "Auswahl: ");
  // The menu has six entries, so 7 must bring the reminder without leaving the menu.
  t.type("7");
  EXPECT_SHOWN(t, "Bitte eine Zahl von 1 bis 6 eingeben.");
  t.type("1");
  EXPECT_SHOWN(t, "Wie ist der andere Server erreichbar?");
  t.type("2");
  EXPECT_SHOWN(t, "Verbindungscode der Gegenstelle (kv://...) oder deren Adresse: ");
  // The port is above 65535. A bad code leads back to the question about the connection, not to
  // the main menu, so the choice to send is kept.
  t.type("kv://127.0.0.1:99999/X");
  EXPECT_SHOWN(t, "[FEHLER] ");
  EXPECT_SHOWN(t, "Wie ist der andere Server erreichbar?");
  t.type("2");
  EXPECT_SHOWN(t, "Verbindungscode der Gegenstelle (kv://...) oder deren Adresse: ");
  t.type(code_);
  EXPECT_SHOWN(t, "[OK] Verbunden mit ");
  EXPECT_SHOWN(t, "Was soll übertragen werden? (Quelle: dieser Server)");
  EXPECT_SHOWN(t, "Nummer(n) mit Komma getrennt – oder einen eigenen Pfad eingeben: ");
  // A missing source is reported and the question is asked again.
  t.type(dir_ / "fehlt");
  EXPECT_SHOWN(t, "[FEHLER] " + (dir_ / "fehlt") + ": ");
  EXPECT_SHOWN(t, "Was soll übertragen werden? (Quelle: dieser Server)");
  // Quotes around a path, as left by pasting, are removed before the path is checked.
  t.type("\"" + (dir_ / "quelle") + "\"");
  EXPECT_SHOWN(t, "Quelle: " + (dir_ / "quelle"));
  // Same system on both sides: the source path is the suggestion.
  EXPECT_SHOWN(t, "Zielordner auf ");
  EXPECT_SHOWN(t, "[" + (dir_ / "quelle") + "]: ");
  // The next answers try targets that must not be accepted silently: a path of the other system,
  // an existing file and the root folder. Each leads back to the question about the target.
  t.type("C:\\ziel");
  EXPECT_SHOWN(t, "[FEHLER] Das Ziel \"C:\\ziel\" sieht nach einem Windows-Pfad aus, der Server ist aber Linux");
  EXPECT_SHOWN(t, "Zielordner auf ");
  t.type(dir_ / "quelle/index.html");
  EXPECT_SHOWN(t, "[FEHLER] " + (dir_ / "quelle/index.html") + " ist eine Datei – bitte einen Ordner angeben.");
  EXPECT_SHOWN(t, "Zielordner auf ");
  t.type("/");
  EXPECT_SHOWN(t, "Achtung: Das Ziel ist das Wurzelverzeichnis des Servers. Vorhandene Dateien gleichen Namens werden "
                  "überschrieben. Wirklich dorthin? (j/N): ");
  // Enter takes the default no, so the root folder is never used by this test.
  t.type("");
  EXPECT_SHOWN(t, "Zielordner auf ");
  t.type(dir_ / "ziel");
  EXPECT_SHOWN(t, "Optionen (Enter übernimmt jeweils den Vorschlag)");
  EXPECT_SHOWN(t, "Spiegeln: am Ziel löschen, was es in der Quelle nicht gibt? (j/N): ");
  t.type("");
  EXPECT_SHOWN(t, "Zusätzlich ausschließen? (z. B. *.log, cache, node_modules – leer = nichts): ");
  // The comma and blank at the end must not become an empty exclusion; the printed command below
  // holds a single --exclude.
  t.type("*.log, ");
  EXPECT_SHOWN(t, "Zuerst nur ein Probelauf (zeigt, was passieren würde, ändert nichts)? (j/N): ");
  t.type("j");
  EXPECT_SHOWN(t, "Probelauf jetzt starten? (J/n): ");
  t.type("");
  EXPECT_SHOWN(t, "Jetzt wirklich übertragen? (J/n): ");
  // The question just awaited comes after the dry run, so by now that run would have written the
  // file if it wrote anything.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ziel/index.html")) << "a dry run changes nothing";
  // Marks where the real run begins in the collected text, so the search below skips the start
  // question that the dry run did ask.
  std::size_t plans = t.shown().size();
  t.type("");
  EXPECT_SHOWN(t, "Derselbe Umzug als Befehl (z. B. für den Abschluss-Abgleich kurz vor der Umstellung):\n      ");
  // The awaited text includes the indentation of the next line, so what remains of that line is
  // the command alone.
  std::string command = t.restOfLine();
  EXPECT_EQ(t.shown().find("jetzt starten?", plans), std::string::npos) << "the real run asks no start question";
  // The dry run was a step of the dialogue and leaves no trace in the command, which has to do the
  // real transfer.
  EXPECT_EQ(command, fmt::format("{} push --peer {} --exclude '*.log' {} {}", test::kovantaBinary(), code_,
                                 dir_ / "quelle", dir_ / "ziel"));
  EXPECT_SHOWN(t, "Was möchtest du tun?");
  t.type("6");
  EXPECT_EQ(t.exitCode(), 0) << t.shown();

  const std::string moved = test::treeSnapshot(dir_ / "ziel");
  // The excluded log file is taken out of the source so that both trees should match, and is put
  // back below so that the printed command has to exclude it again.
  std::filesystem::remove(dir_ / "quelle/debug.log");
  EXPECT_EQ(moved, test::treeSnapshot(dir_ / "quelle"));
  test::writeFile(dir_ / "quelle/debug.log", "nicht mitnehmen\n");
  // Starting from nothing forces the command to copy everything itself; with the old target in
  // place a command that did nothing would pass.
  std::filesystem::remove_all(dir_ / "ziel");
  test::RunResult again = runPrinted(command);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(test::treeSnapshot(dir_ / "ziel"), moved);
}

TEST_F(WizardOverListen, PullThenThePrintedCommandDoesTheSame) {
  buildTree(dir_ / "drueben");
  // The named command leads to the same menu as a start without arguments.
  Terminal t({"assistent"});
  EXPECT_SHOWN(t, "Auswahl: ");
  t.type("2");
  connect(t);
  EXPECT_SHOWN(t, "Was soll geholt werden? (Quelle: ");
  EXPECT_SHOWN(t, "Nummer(n) mit Komma getrennt – oder einen eigenen Pfad eingeben: ");
  t.type(dir_ / "fehlt");
  // The message names the other server because, when fetching, the source is checked over there.
  EXPECT_SHOWN(t, "[FEHLER] " + (dir_ / "fehlt") + " gibt es auf ");
  EXPECT_SHOWN(t, "Was soll geholt werden?");
  t.type(dir_ / "drueben");
  EXPECT_SHOWN(t, "Zielordner auf diesem Server [");
  t.type(dir_ / "hier");
  EXPECT_SHOWN(t, "(j/N): ");
  // Answering yes here is what puts --delete into the command checked below.
  t.type("j");  // mirror
  EXPECT_SHOWN(t, "nichts): ");
  t.type("");
  EXPECT_SHOWN(t, "(j/N): ");
  t.type("");
  EXPECT_SHOWN(t, "Übertragung jetzt starten? (J/n): ");
  t.type("");
  EXPECT_SHOWN(t, "Derselbe Umzug als Befehl (z. B. für den Abschluss-Abgleich kurz vor der Umstellung):\n      ");
  std::string command = t.restOfLine();
  EXPECT_EQ(command, fmt::format("{} pull --peer {} --delete {} {}", test::kovantaBinary(), code_, dir_ / "drueben",
                                 dir_ / "hier"));
  EXPECT_SHOWN(t, "Auswahl: ");
  // The end of input at the main menu is a normal way to leave: exit code 0 and no word of a
  // cancelled run.
  t.endInput();
  EXPECT_EQ(t.exitCode(), 0) << t.shown();
  EXPECT_FALSE(has(t.shown(), "abgebrochen")) << t.shown();

  const std::string moved = test::treeSnapshot(dir_ / "hier");
  // Nothing was excluded this time, so the trees must match without removing the log file first.
  EXPECT_EQ(moved, test::treeSnapshot(dir_ / "drueben"));
  // Mirroring: the command removes what the source no longer has.
  std::filesystem::remove(dir_ / "drueben/debug.log");
  // Together with the file just removed from the source, the target now has two files too many:
  // one copied earlier and one that was never in the source. A mirror has to delete both.
  test::writeFile(dir_ / "hier/extra.txt", "weg damit\n");
  test::RunResult again = runPrinted(command);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(test::treeSnapshot(dir_ / "hier"), test::treeSnapshot(dir_ / "drueben"));
}

TEST_F(WizardOverListen, DecliningTheStartReturnsToTheMenuWithoutACommand) {
  buildTree(dir_ / "quelle");
  Terminal t({"wizard"});
  EXPECT_SHOWN(t, "Auswahl: ");
  t.type("1");
  connect(t);
  EXPECT_SHOWN(t, "eingeben: ");
  t.type(dir_ / "quelle");
  EXPECT_SHOWN(t, "Zielordner auf ");
  t.type(dir_ / "ziel");
  // The questions about mirroring, exclusions and the dry run all end in "): ", so one loop can
  // answer them with their defaults.
  for (int i = 0; i < 3; ++i) {
    EXPECT_SHOWN(t, "): ");
    t.type("");
  }
  EXPECT_SHOWN(t, "Übertragung jetzt starten? (J/n): ");
  t.type("n");
  EXPECT_SHOWN(t, "Abgebrochen – es wurde nichts übertragen.");
  EXPECT_SHOWN(t, "Was möchtest du tun?");
  t.type("6");
  EXPECT_EQ(t.exitCode(), 0);
  // The command is offered only after a transfer, so a declined start must not print one.
  EXPECT_FALSE(has(t.shown(), "Derselbe Umzug als Befehl")) << t.shown();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ziel/index.html"));
}

// Input ending at each question ends the program quietly, with nothing moved.
TEST_F(WizardOverListen, InputEndingAtEveryQuestionEndsWithoutATransfer) {
  buildTree(dir_ / "quelle");
  const std::string source = dir_ / "quelle", target = dir_ / "ziel";
  // An address without a key, unlike the full code, makes the wizard ask for the key separately.
  const std::string address = fmt::format("127.0.0.1:{}", listener_->port());
  struct Case {
    std::string question;  // where input ends
    std::vector<std::string> answers;
  };
  // Each list of answers leads exactly up to its question, where the input then ends. An empty
  // answer takes the default or leaves an optional question blank; the case for "Port", for
  // example, takes the default role and sets no folder limit.
  const std::vector<Case> cases = {
      {"Was möchtest du tun?", {}},
      {"Wie ist der andere Server erreichbar?", {"1"}},
      {"Verbindungscode", {"1", "2"}},
      {"Kopplungsschlüssel", {"1", "2", address}},
      {"Was soll übertragen werden?", {"1", "2", code_}},
      {"Zielordner", {"1", "2", address, test::kTestKey, source}},
      {"Spiegeln", {"1", "2", code_, source, target}},
      {"Zusätzlich ausschließen", {"1", "2", code_, source, target, ""}},
      {"Probelauf (zeigt", {"1", "2", code_, source, target, "", ""}},
      {"Übertragung jetzt starten?", {"1", "2", code_, source, target, "", "", ""}},
      {"Jetzt wirklich übertragen?", {"1", "2", code_, source, target, "", "", "j", ""}},
      {"Welche Rolle", {"3"}},
      {"Zugriff auf einen Ordner", {"3", ""}},
      {"gibt es noch nicht. Jetzt anlegen?", {"3", "", dir_ / "neu"}},
      {"Port", {"3", "", ""}},
      {"Welcher Ordner soll analysiert werden?", {"4"}},
  };
  for (const Case& c : cases) {
    // Typed ahead, as a quick typist would: the terminal keeps the lines.
    Terminal t({});
    for (const auto& answer : c.answers) t.type(answer);
    // Follows complete lines only, so it counts as the end of input and not as the end of a
    // half-typed answer.
    t.endInput();
    EXPECT_EQ(t.exitCode(), 0) << c.question << ": " << t.shown();
    const std::string& shown = t.shown();
    // The last occurrence counts because the same words may already have appeared earlier in the
    // dialogue.
    std::size_t at = shown.rfind(c.question);
    ASSERT_NE(at, std::string::npos) << c.question << ": " << shown;
    // The question was the last one asked: one prompt follows it, the one
    // where the input ended, and after that only empty lines.
    std::vector<std::string> prompts;
    std::string lastLine;
    for (std::size_t pos = at; pos < shown.size();) {
      // The last line may lack a line break; the text's size then serves as its end, and the loop
      // stops after it.
      std::size_t end = std::min(shown.find('\n', pos), shown.size());
      std::string line = shown.substr(pos, end - pos);
      if (line.ends_with(": ")) prompts.push_back(line);
      if (!line.empty()) lastLine = line;
      pos = end + 1;
    }
    // Menus print their question and their prompt on separate lines, so prompts are counted by
    // their ending. A second one would mean that the wizard went on asking after the input had
    // ended.
    EXPECT_EQ(prompts.size(), 1u) << c.question << ": " << shown;
    EXPECT_TRUE(lastLine.ends_with(": ")) << c.question << ": " << shown;
    EXPECT_FALSE(has(shown, "[FEHLER]")) << c.question << ": " << shown;
    EXPECT_FALSE(std::filesystem::exists(target + "/index.html")) << c.question;
    // Matters for the case that ends at the offer to create this folder: without an answer it must
    // not be created, although yes is the default.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "neu")) << c.question;
  }
}

TEST(Wizard, ScanReportsTheChosenFolder) {
  test::TempDir dir;
  buildTree(dir / "web");
  // The second argument sets the program's working folder, which the relative answers below depend
  // on.
  Terminal t({}, dir.path());
  EXPECT_SHOWN(t, "Auswahl: ");
  t.type("4");
  EXPECT_SHOWN(t, "Welcher Ordner soll analysiert werden?");
  EXPECT_SHOWN(t, "eingeben: ");
  t.type("fehlt");
  // The message shows the full path although a relative one was typed, so the user sees which
  // folder was looked for.
  EXPECT_SHOWN(t, "[FEHLER] " + (dir / "fehlt") + ": ");
  EXPECT_SHOWN(t, "eingeben: ");
  t.type("web");  // relative to the working folder
  EXPECT_SHOWN(t, "Was möchtest du tun?");
  t.type("6");
  EXPECT_EQ(t.exitCode(), 0);
  test::RunResult direct = test::runKovanta({"scan", dir / "web"});
  EXPECT_EQ(direct.exitCode, 0) << direct.err;
  // The report lines after the scan command's own heading.
  std::size_t from = direct.out.find(dir / "web");
  ASSERT_NE(from, std::string::npos) << direct.out;
  // Goes back to the start of the line that names the folder. Without an earlier line break rfind
  // gives npos, and adding 1 wraps to 0, the start of the text.
  std::size_t lineStart = direct.out.rfind('\n', from) + 1;
  std::string report = direct.out.substr(lineStart);
  // The whole rest of the direct report must appear unchanged in the wizard's output, not just the
  // folder's name.
  EXPECT_TRUE(has(t.shown(), report)) << t.shown() << "\n---\n" << report;
}

TEST(Wizard, ListenerServesUntilCtrlCThenTheMenuReturns) {
  test::TempDir dir;
  buildTree(dir / "quelle");
  // Two levels are missing, so creating the folder must create its parent as well.
  const std::string jail = dir / "freigabe/neu";
  Terminal t({});
  EXPECT_SHOWN(t, "Auswahl: ");
  t.type("3");
  EXPECT_SHOWN(t, "Welche Rolle hat dieser Server beim Umzug?");
  EXPECT_SHOWN(t, "Auswahl [1]: ");
  t.type("");
  EXPECT_SHOWN(t, "Zugriff auf einen Ordner beschränken? (Pfad eingeben – leer = keine Beschränkung): ");
  t.type(jail);
  EXPECT_SHOWN(t, "Den Ordner " + jail + " gibt es noch nicht. Jetzt anlegen? (J/n): ");
  t.type("");
  EXPECT_SHOWN(t, "Port [47600]: ");
  // Too large a number and then a word: both get the same message, and the port is asked for again
  // each time.
  t.type("70000");
  EXPECT_SHOWN(t, "[FEHLER] Bitte eine Portnummer zwischen 1 und 65535 eingeben.");
  t.type("x");
  EXPECT_SHOWN(t, "[FEHLER] Bitte eine Portnummer zwischen 1 und 65535 eingeben.");
  // Chosen only now, right before it is typed, because the port is free for others again as soon
  // as freePort() returns.
  const std::string port = freePort();
  t.type(port);
  EXPECT_SHOWN(t, "Schlüssel:   ");
  // The key is made by the listener and shown just here, so the clients below need it from the
  // screen.
  std::string key = t.restOfLine();
  EXPECT_SHOWN(t, "Freigegeben: nur " + jail);
  EXPECT_SHOWN(t, "Beenden mit Strg+C.");

  test::RunResult pushed = test::runKovanta(
      {"push", "--peer", fmt::format("kv://127.0.0.1:{}/{}", port, key), dir / "quelle", jail});
  EXPECT_EQ(pushed.exitCode, 0) << pushed.out << pushed.err;
  // Nothing is excluded, so the log file has to arrive too.
  EXPECT_EQ(test::treeSnapshot(jail), test::treeSnapshot(dir / "quelle"));
  // Only receiving was allowed.
  test::RunResult pulled = test::runKovanta(
      {"pull", "--peer", fmt::format("kv://127.0.0.1:{}/{}", port, key), jail, dir / "zurueck"});
  // Enter took the first role, and under it the listener must turn down a request to read even
  // with the right key.
  EXPECT_EQ(pulled.exitCode, 2) << pulled.out << pulled.err;

  // The interrupt ends the listener but not the program: the menu comes back and the exit code is
  // still 0.
  t.interrupt();
  EXPECT_SHOWN(t, "Was möchtest du tun?");
  t.type("6");
  EXPECT_EQ(t.exitCode(), 0) << t.shown();
}

TEST(Wizard, HelpAndEndFromTheMenu) {
  Terminal t({});
  EXPECT_SHOWN(t, "Auswahl: ");
  t.type("5");
  EXPECT_SHOWN(t, fmt::format("Kovanta {} – Datenumzug zwischen Servern (Linux <-> Windows, jede Richtung)", kVersion));
  EXPECT_SHOWN(t, "Was möchtest du tun?");
  t.type("6");
  EXPECT_EQ(t.exitCode(), 0);
}

TEST(Wizard, WithoutATerminalAnEndedInputEndsAtOnce) {
  // No argument and both names of the command must behave alike, also when input and output are
  // not a terminal.
  for (const auto& args : {std::vector<std::string>{}, {"wizard"}, {"assistent"}}) {
    test::RunResult r = test::runKovanta(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, fmt::format("  Kovanta {}  –  Datenumzug zwischen Servern\n", kVersion))) << r.out;
    EXPECT_TRUE(has(r.out, "  Was möchtest du tun?\n    1) Daten von DIESEM Server auf einen anderen senden\n")) << r.out;
    // One line break closes the open prompt and one more leaves an empty line, so the caller's
    // next output starts cleanly.
    EXPECT_TRUE(r.out.ends_with("  Auswahl: \n\n")) << r.out;
    // An ended input is no error, so nothing may appear on the error output.
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace kv
