// The Windows program as a child of a Windows controller: started through
// the process layer with piped standard streams, it greets, answers Hello
// and a stat request for a Windows path, and ends after quit; its version
// line arrives through a pipe as well.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/agent.hpp"
#include "core/channel.hpp"
#include "core/version.hpp"
#include "support/support.hpp"
#include "sys/process.hpp"
#include "sys/win_util.hpp"

namespace kv {
namespace {

// kovanta.exe of this build: the folder above the test program's own.
std::string kovantaExe() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path.erase(path.rfind(L'\\'));
  path.erase(path.rfind(L'\\') + 1);
  return narrow(path + L"kovanta.exe");
}

std::string readAll(ByteStream& s) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = s.readSome(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(WindowsAgent, VersionThroughAPipe) {
  ChildSpec spec;
  spec.program = kovantaExe();
  spec.args = {"version"};
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error().text();
  auto out = (*child)->takeOutput();
  std::string text = readAll(*out);
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
  std::string expected = std::string("Kovanta ") + kVersion;
  EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST(WindowsAgent, ConversationOverTheChildsStandardStreams) {
  test::TempDir dir;
  ChildSpec spec;
  spec.program = kovantaExe();
  spec.args = {"agent-stdio"};
  spec.input = ChildStdio::Pipe;
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error().text();
  std::shared_ptr<ByteStream> stream = (*child)->takeConversation();
  ASSERT_TRUE(stream);
  {
    std::string greeting(kAgentGreeting.size(), '\0');
    ASSERT_TRUE(readFull(*stream, std::span<char>(greeting.data(), greeting.size())));
    EXPECT_EQ(greeting, kAgentGreeting);
    Channel ch(stream, "agent");
    ASSERT_TRUE(ch.sendMsg(kFrameHello, makeHello(nullptr)));
    auto hello = recvAs<Hello>(ch, kFrameHello);
    ASSERT_TRUE(hello) << hello.error().text();
    EXPECT_EQ(hello->os, "windows");
    EXPECT_EQ(hello->system, "Windows");
    ASSERT_TRUE(ch.sendMsg(kFrameStat, StatReq{dir.path()}));
    auto stat = recvAs<StatRes>(ch, kFrameStatReply);
    ASSERT_TRUE(stat) << stat.error().text();
    EXPECT_TRUE(stat->exists);
    EXPECT_TRUE(stat->isDir);
    EXPECT_EQ(stat->abs, dir.path());
    ASSERT_TRUE(ch.sendMsg(kFrameQuit, EmptyMsg{}));
    ASSERT_TRUE(ch.flush());
  }
  stream.reset();
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
}

}  // namespace
}  // namespace kv
