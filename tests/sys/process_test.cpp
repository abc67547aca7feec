// The process layer with real child programs: arguments that reach the
// child untouched, pipes as byte streams, environment, exit statuses, kills,
// the children's inheritance (descriptors, signal dispositions), the error
// tail, the secret file, and the pure Windows logic.
#include "sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/support.hpp"
#include "sys/secret_file.hpp"

namespace kv {
namespace {

// Collects a stream until a read returns zero bytes or fails. Both end the loop alike, so whatever
// arrived before an error is still returned and the error itself is dropped.
std::string readAll(ByteStream& s) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = s.readSome(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The arguments exclude the program's own name. The fields not set here keep the defaults of
// ChildSpec.
ChildSpec command(std::string program, std::vector<std::string> args) {
  ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  return spec;
}

// Runs a program to its end and returns its standard output.
std::string outputOf(ChildSpec spec) {
  auto child = ChildProcess::start(spec);
  // A non-fatal check plus an early return, because the fatal ASSERT macros work only in functions
  // returning void. The error text is evaluated only when the check fails.
  EXPECT_TRUE(child.has_value()) << child.error().text();
  if (!child) return {};
  auto out = (*child)->takeOutput();
  // Reading to the end comes before waiting. A child with more output than the pipe holds blocks
  // until someone reads, so waiting first could hang both sides.
  std::string text = readAll(*out);
  auto status = (*child)->wait();
  EXPECT_TRUE(status && status->success());
  return text;
}

// Restores an environment variable at the end of a test.
class ScopedEnv {
 public:
  // A null value unsets the variable for the duration. The old value is copied into a string
  // first, since setenv and unsetenv may invalidate the pointer that getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, not left behind as an empty one.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ChildProcess, ArgumentsReachTheChildExactlyAndNoShellSeesThem) {
  test::TempDir dir;
  // Nearly every entry is something a shell would split, expand, run or drop: a blank, a quote, a
  // command substitution, a separator, an empty argument, a line break and a glob.
  const std::vector<std::string> args = {"plain", "with blank", "quote\"d", "back\\slash", "$(touch " + dir / "x" + ")",
                                         "; rm -rf /", "", "line\nbreak", "ünïcödé", "*"};
  ChildSpec spec;
  spec.program = "printf";
  // printf repeats its format for each remaining argument, so every argument shows up in its own
  // brackets. "plain" followed by an empty argument gives "[plain][]", which makes a lost empty
  // argument visible.
  spec.args = {"[%s]"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]";
  EXPECT_EQ(outputOf(spec), expected);
  // Had a shell expanded the touch argument, this file would now exist.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(ChildProcess, EnvironmentIsInheritedWithOverrides) {
  ScopedEnv inherited("KV_PROCESS_TEST_INHERITED", "from parent");
  ScopedEnv replaced("KV_PROCESS_TEST_REPLACED", "old");
  ChildSpec spec;
  spec.program = "/usr/bin/env";
  spec.env = {{"KV_PROCESS_TEST_REPLACED", "new"}, {"KV_PROCESS_TEST_ADDED", "a=b c"}};
  std::string out = outputOf(spec);
  // The newlines on both sides make this a match of a whole line, with at least one other variable
  // printed ahead of it. The search for the old value below has none, so it finds that text
  // anywhere.
  EXPECT_NE(out.find("\nKV_PROCESS_TEST_INHERITED=from parent\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nKV_PROCESS_TEST_REPLACED=new\n"), std::string::npos);
  EXPECT_EQ(out.find("KV_PROCESS_TEST_REPLACED=old"), std::string::npos);
  EXPECT_NE(out.find("\nKV_PROCESS_TEST_ADDED=a=b c\n"), std::string::npos);
}

TEST(ChildProcess, WorkingFolderAndStreamModes) {
  test::TempDir dir;
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "pwd; echo to-error >&2; cat"};
  spec.workDir = dir.path();
  // With the null device as input, the final cat meets the end at once. An input left open would
  // keep it, and this test, waiting.
  spec.input = ChildStdio::Null;
  spec.error = ChildStdio::ToOutput;
  EXPECT_EQ(outputOf(spec), dir.path() + "\nto-error\n");
}

TEST(ChildProcess, ConversationCarriesBytesBothWays) {
  ChildSpec spec;
  spec.program = "cat";
  spec.input = ChildStdio::Pipe;
  auto child = ChildProcess::start(spec).value();
  std::unique_ptr<ByteStream> talk = child->takeConversation();
  ASSERT_TRUE(talk);
  EXPECT_EQ(child->takeInput(), nullptr) << "each end is handed out once";
  // More than a pipe holds, so both directions must flow at once.
  std::string sent(3 << 20, 'k');
  // Marks the start of every 4096-byte block with a letter from a to z in turn: offset 0 gets 'a',
  // 4096 gets 'b', and offset 106496, block 26, gets 'a' again. Lost or swapped blocks then show
  // up in the comparison.
  for (std::size_t i = 0; i < sent.size(); i += 4096) sent[i] = static_cast<char>('a' + i / 4096 % 26);
  std::string received;
  // cat stops reading once its own output pipe is full. Without this second thread the write below
  // would wait for cat while cat waits for a reader.
  std::thread reader([&] {
    char buf[65536];
    while (received.size() < sent.size()) {
      auto n = talk->readSome(buf);
      if (!n || *n == 0) break;
      received.append(buf, *n);
    }
  });
  ASSERT_TRUE(talk->writeAll(sent));
  reader.join();
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(received == sent);
  talk.reset();  // ends the child's input
  // cat ends only at the end of its input, so this wait depends on the stream having been released
  // first.
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(ChildProcess, ExitStatusesAndTheirTexts) {
  // Code and signal exclude each other: a script that exits has signal 0, and one that is killed
  // has code 0. In the scripts $$ is the shell's own number, so the shell itself dies of the
  // signal.
  struct Case {
    const char* script;
    int code;
    int signal;
    const char* text;
  } const cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -9 $$", 0, 9, "signal 9 (killed)"},
      {"kill -15 $$", 0, 15, "signal 15 (terminated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = ChildProcess::start(command("sh", {"-c", c.script})).value();
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
    EXPECT_EQ(status->text(), c.text);
    EXPECT_EQ(child->poll()->text(), c.text) << "a second look gives the same status";
  }
}

TEST(ChildProcess, MissingProgramIsAStartError) {
  // An absolute path and a bare name that has to be searched for must fail alike, with ENOENT and
  // the program's name in the text.
  for (const char* program : {"/nonexistent/mysql", "kv-no-such-program-anywhere"}) {
    auto child = ChildProcess::start(command(program, {}));
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().sysErrno(), ENOENT) << child.error().text();
    EXPECT_NE(child.error().text().find(program), std::string::npos);
  }
  test::TempDir dir;
  // The file exists but has no execute bit, which stops even root from running it. The expected
  // error is therefore EACCES and not ENOENT.
  test::writeFile(dir / "not-executable", "#!/bin/sh\n");
  auto child = ChildProcess::start(command(dir / "not-executable", {}));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().sysErrno(), EACCES);
}

// Signal 0 delivers nothing and only tests whether the process exists. A zombie still counts as
// existing, so ESRCH proves that the child was reaped and not merely killed. EPERM would mean that
// the number is in use.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcess, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = ChildProcess::start(command("sleep", {"300"})).value();
    // The number is saved here because the child object is gone by the time it is checked.
    pid = static_cast<pid_t>(child->id());
    // An empty result from poll() means still running, so the destructor at the end of this block
    // meets a live child.
    EXPECT_FALSE(child->poll().has_value());
  }
  EXPECT_TRUE(processGone(pid)) << "killed and waited for, not left as a zombie";
}

TEST(ChildProcess, KillFromAnotherThreadEndsAWait) {
  auto child = ChildProcess::start(command("sleep", {"300"})).value();
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    auto status = child->wait();
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    waited = true;
  });
  // Gives the waiter time to block inside wait(), so that the kill below really arrives during a
  // wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(waited);
  child->kill();
  waiter.join();
  EXPECT_TRUE(waited);
  child->kill();  // after the end: aimed at nothing
  child->terminate();
  // The status outlives the reaping: a second wait returns the same signal.
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

TEST(ChildProcess, TerminateAsksPolitely) {
  // A shell runs a trap only after its current foreground command has ended, so the short sleeps
  // keep the reaction to the signal quick. One long sleep would delay it by its full length.
  auto child = ChildProcess::start(command("sh", {"-c", "trap 'echo bye; exit 7' TERM; echo ready; while :; do sleep 0.05; done"}))
                   .value();
  auto out = child->takeOutput();
  char buf[16];
  auto n = out->readSome(buf);  // "ready": the trap is in place
  ASSERT_TRUE(n && *n > 0);
  child->terminate();
  // The six bytes of "ready" and its newline fit the first read, so only the trap's own output is
  // left here.
  EXPECT_EQ(readAll(*out), "bye\n");
  EXPECT_EQ(child->wait()->code, 7);
}

TEST(ChildProcess, ChildInheritsOnlyItsStreamsAndPassedDescriptors) {
  test::TempDir dir;
  test::writeFile(dir / "secret", "passed through\n");
  // Both descriptors are close-on-exec, so the child can have them only through passFds.
  UniqueFd open1(::open((dir / "secret").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd open2(::open((dir / "secret").c_str(), O_RDONLY | O_CLOEXEC));
  ChildSpec spec;
  spec.program = "sh";
  // The shell's own test builtin looks at each number without opening one.
  spec.args = {"-c",
               "i=0; while [ $i -lt 64 ]; do [ -e /proc/$$/fd/$i ] && printf '%s ' $i; i=$((i+1)); done; echo; "
               "cat /proc/self/fd/5; cat /proc/self/fd/3"};
  // Each pair holds the descriptor in this process and the number it gets in the child. The
  // targets 5 and 3 leave a gap at 4, and the expected list "0 1 2 3 5" shows that nothing else
  // slipped in. Each cat opens its own /proc/self, so the numbers also survive the shell starting
  // another program.
  spec.passFds = {{open1.get(), 5}, {open2.get(), 3}};
  EXPECT_EQ(outputOf(spec), "0 1 2 3 5 \npassed through\npassed through\n");
}

TEST(ChildProcess, ChildStartsWithDefaultSignalDispositions) {
  // This process ignores SIGPIPE (a vanished peer must surface as an
  // error); a child such as mysqldump must still die of it as usual.
  ::signal(SIGPIPE, SIG_IGN);
  ChildSpec spec;
  spec.program = "sh";
  // grep reads its own status. Ignored signals and the blocked mask pass through exec, so it shows
  // what the shell was started with.
  spec.args = {"-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status"};
  std::string out = outputOf(spec);
  // Signals 32 and up are the C library's own business.
  auto standardBits = [&](const char* key) {
    // The key is 8 characters long, counting the colon and the tab, and 16 hexadecimal digits
    // follow it. Signal n is bit n-1, so the mask 0x7fffffff keeps signals 1 to 31; an ignored
    // SIGPIPE, number 13, would show as 0x1000. A missing line gives all ones and fails the check.
    std::size_t at = out.find(key);
    return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + 8, 16), nullptr, 16) & 0x7fffffffull;
  };
  EXPECT_EQ(standardBits("SigIgn:\t"), 0u) << out;
  EXPECT_EQ(standardBits("SigBlk:\t"), 0u) << out;
}

TEST(FindProgram, SearchesOnlyAbsoluteEntriesOfThePath) {
  test::TempDir dir;
  test::makeDirs(dir / "bin");
  for (const char* name : {"bin/kvtool", "kvlocal"}) {
    test::writeFile(dir / name, "#!/bin/sh\n");
    ::chmod((dir / name).c_str(), 0755);
  }
  test::writeFile(dir / "bin/kvplain", "not executable");
  std::string cwd = std::filesystem::current_path();
  // Made the working folder so that the relative entries of the path below would find these
  // programs if they were used.
  std::filesystem::current_path(dir.path());
  {
    // Four entries: an empty one, which by convention means the working folder, then ".", the
    // relative "bin", and the absolute folder. Only the last may supply a result, so kvtool must
    // come back with its absolute path.
    ScopedEnv path("PATH", (":.:bin:" + dir / "bin").c_str());
    EXPECT_EQ(findProgram("kvtool"), dir / "bin/kvtool");
    EXPECT_EQ(findProgram("kvlocal"), "") << "the working folder never supplies a program";
    EXPECT_EQ(findProgram("kvplain"), "");
    // A name that is already an absolute path is returned as it is, without a search.
    EXPECT_EQ(findProgram(dir / "kvlocal"), dir / "kvlocal");
  }
  // Left before the temporary folder is removed, and restored for the tests that follow.
  std::filesystem::current_path(cwd);
}

TEST(TailBuf, KeepsTheEndWhateverTheWriteSizes) {
  std::string output;
  for (int i = 0; output.size() < 10000; ++i) output += "line " + std::to_string(i) + "\n";
  output.resize(10000);
  // The pieces range from single bytes to the whole output in one write. Where a size does not
  // divide 10000, substr shortens the last piece: with 7 it is 4 bytes.
  for (std::size_t piece : {1u, 7u, 100u, 999u, 3000u, 4001u, 10000u}) {
    SCOPED_TRACE(piece);
    TailBuf tail;
    for (std::size_t at = 0; at < output.size(); at += piece) {
      tail.write(std::string_view(output).substr(at, piece));
      EXPECT_LE(tail.bytes().size(), TailBuf::kLimit);
    }
    // The kept part may vary between kKeep and kLimit bytes with the write sizes, but it must be
    // an unbroken end of the output.
    EXPECT_GE(tail.bytes().size(), TailBuf::kKeep);
    EXPECT_TRUE(output.ends_with(tail.bytes()));
  }
}

TEST(TailBuf, TextShowsTheLastSixMeaningfulLines) {
  struct Case {
    std::string in;
    std::string text;
  } const cases[] = {
      {"", ""},
      {"  \n\n ", ""},
      {"ERROR 1045 (28000): Access denied\n", "ERROR 1045 (28000): Access denied"},
      {"mysql: [Warning] Using a password on the command line interface can be insecure.\nERROR 2002\n", "ERROR 2002"},
      {"1\n2\n\n  3  \n4\r\n5\n6\n7\n8\n", "3 | 4 | 5 | 6 | 7 | 8"},
      {"bad \xff\xfe bytes\n", "bad ? bytes"},
  };
  for (const auto& c : cases) {
    TailBuf tail;
    tail.write(c.in);
    EXPECT_EQ(tail.text(), c.text) << c.in;
  }
}

TEST(ErrorTail, CollectsWhileTheChildRunsAndStopsWaitingForAGrandchild) {
  ChildSpec spec;
  spec.program = "sh";
  // Far more than a pipe holds, so the child would block without a reader;
  // then a grandchild keeps standard error open after the child has ended.
  test::TempDir dir;
  // The argument after the script becomes $0, here the file that receives the grandchild's number.
  // The background sleep inherits standard error, so the pipe does not end with the shell.
  spec.args = {"-c",
               "i=0; while [ $i -lt 3000 ]; do echo \"error line $i\" >&2; i=$((i+1)); done; sleep 300 & echo $! >\"$0\"",
               dir / "grandchild"};
  spec.output = ChildStdio::Null;
  auto child = ChildProcess::start(spec).value();
  // Has to exist before the wait below, since the child cannot finish until its errors are being
  // read.
  ErrorTail errors(child->takeError());
  EXPECT_TRUE(child->wait()->success());
  auto before = std::chrono::steady_clock::now();
  // The end of the stream would come only after the grandchild's 300 seconds, so finish() has to
  // give up after its own limit. The bound of 20 seconds leaves room for a slow machine and still
  // tells the two apart.
  std::string text = errors.finish(std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  EXPECT_TRUE(text.ends_with("error line 2998 | error line 2999")) << text;
  pid_t grandchild = std::atoi(test::readFile(dir / "grandchild").c_str());
  // An empty file gives 0, and kill() with 0 would hit the test's own process group.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

TEST(SecretFile, OnlyTheChildReadsItAndNothingIsLeftBehind) {
  test::TempDir dir;
  // Points temporary files at an empty folder, so that the snapshots below would show a file left
  // there.
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  const std::string content = "[client]\npassword=\"geheim\"\n";
  ChildSpec spec;
  spec.program = "sh";
  std::string childPath;
  {
    auto file = SecretFile::create("kv-db-", ".cnf", content).value();
    // Changes the spec as well as returning the path the child must use, so it comes before the
    // start. The file object stays alive until the child has finished reading.
    childPath = file->passTo(spec);
    spec.args = {"-c", "stat -L -c %a \"$0\"; cat \"$0\"", childPath};
    EXPECT_EQ(outputOf(spec), "600\n" + content);
    // No name to find in the temporary folder while it exists.
    EXPECT_EQ(test::treeSnapshot(dir.path()), "") << childPath;
    EXPECT_TRUE(file->namedPath().empty());
  }
  EXPECT_EQ(test::treeSnapshot(dir.path()), "");
}

TEST(WindowsCommandLine, QuotesSoTheRuntimeParsesTheSameArguments) {
  struct Case {
    std::vector<std::string> argv;
    const char* line;
  } const cases[] = {
      {{"C:\\Program Files\\MySQL\\bin\\mysql.exe", "-N"}, R"("C:\Program Files\MySQL\bin\mysql.exe" -N)"},
      {{"a", ""}, R"(a "")"},
      {{"a", "b c", "d\te"}, "a \"b c\" \"d\te\""},
      {{"a", R"(say "hi")"}, R"(a "say \"hi\"")"},
      {{"a", R"(C:\dir\)"}, R"(a C:\dir\)"},
      {{"a", R"(C:\my dir\)"}, R"(a "C:\my dir\\")"},
      {{"a", R"(back\"quote)"}, R"(a "back\\\"quote")"},
      {{"a", "--defaults-extra-file=C:\\Temp\\kv-db-1.cnf"}, R"(a --defaults-extra-file=C:\Temp\kv-db-1.cnf)"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine(c.argv), c.line);
}

TEST(MergeEnvironment, ReplacesByNameAsTheSystemComparesNames) {
  const std::vector<std::string> base = {"PATH=/bin", "Path=x", "=C:=C:\\", "HOME=/root", "junk"};
  // Replaced entries leave their old place and the new ones follow at the end; of two values for
  // NEW the later wins. "Path" is another name here, while the case-blind call below removes both
  // spellings. Entries with an empty name or without an equals sign pass through.
  EXPECT_EQ(mergeEnvironment(base, {{"PATH", "/usr/bin"}, {"NEW", "1"}, {"NEW", "2"}}, EnvNames::CaseSensitive),
            (std::vector<std::string>{"Path=x", "=C:=C:\\", "HOME=/root", "junk", "PATH=/usr/bin", "NEW=2"}));
  EXPECT_EQ(mergeEnvironment(base, {{"path", "C:\\bin"}}, EnvNames::IgnoreCase),
            (std::vector<std::string>{"=C:=C:\\", "HOME=/root", "junk", "path=C:\\bin"}));
}

}  // namespace
}  // namespace kv
