// The Windows byte streams over real pipes: frames cross in both directions,
// the end of the peer reads as the end of the stream, and close() from
// another thread ends a read that is blocked in the system, for overlapped
// pipe ends as well as for the blocking handles a parent hands to a child.
// Files: opened while other programs write them, refused with the system's
// reason while another program holds them without sharing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/channel.hpp"
#include "core/lang.hpp"
#include "core/stream.hpp"
#include "sys/errors.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

struct StreamPair {
  std::shared_ptr<ByteStream> ours, childs;
};

// Two streams joined by two pipes: ours on the overlapped ends this process
// keeps, the child's on the blocking ends a child would get as its standard
// streams.
StreamPair connected() {
  auto there = makePipe(PipeEnd::Write).value();
  auto back = makePipe(PipeEnd::Read).value();
  StreamPair p;
  p.ours = HandleStream::open(std::move(back.read), std::move(there.write), HandleStream::Io::Overlapped).value();
  p.childs = HandleStream::open(std::move(there.read), std::move(back.write), HandleStream::Io::Blocking).value();
  return p;
}

TEST(HandleStream, FramesCrossBothWaysAndEndOfPeerIsEndOfStream) {
  for (bool oursSends : {true, false}) {
    auto p = connected();
    std::string big(3 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
    {
      Channel sender(oursSends ? p.ours : p.childs, "sender");
      Channel receiver(oursSends ? p.childs : p.ours, "receiver");
      std::thread writer([&] {
        EXPECT_TRUE(sender.send('D', big));
        EXPECT_TRUE(sender.flush());
      });
      auto frame = receiver.recv();
      writer.join();
      ASSERT_TRUE(frame) << frame.error().text();
      EXPECT_EQ(frame->type, 'D');
      EXPECT_EQ(frame->payload, big);
    }
    // The sending side goes away: the other reads the end, and its writes fail.
    std::shared_ptr<ByteStream>& gone = oursSends ? p.ours : p.childs;
    std::shared_ptr<ByteStream>& left = oursSends ? p.childs : p.ours;
    gone.reset();
    char buf[16];
    auto n = left->readSome(buf);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 0u);
    auto w = left->writeAll("late");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().sysErrno(), kErrBrokenPipe);
  }
}

TEST(HandleStream, CloseEndsABlockedRead) {
  auto p = connected();
  for (ByteStream* s : {p.ours.get(), p.childs.get()}) {
    std::thread closer([s] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      s->close();
    });
    char buf[8];
    auto n = s->readSome(buf);
    closer.join();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), ErrorKind::ConnLost);
    // Every later call fails the same way at once.
    EXPECT_FALSE(s->writeAll("x"));
  }
}

TEST(OpenRegularForReading, RefusesFoldersAndReadsFilesOthersHoldOpen) {
  wchar_t tempDir[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, tempDir), 0u);
  std::wstring path = std::wstring(tempDir) + L"kv-open-" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
  // Another program writing the file (sharing reads, as editors and logs do).
  HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(writer, "hallo", 5, &written, nullptr));
  std::string narrowPath(path.begin(), path.end());  // the temp path is ASCII under test
  auto fd = openRegularForReading(narrowPath, LastLink::Refuse);
  ASSERT_TRUE(fd) << fd.error().text();
  char buf[8];
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5);
  ::CloseHandle(writer);
  fd->reset();

  // One that shares nothing keeps the system's own reason.
  HANDLE locker = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(locker, INVALID_HANDLE_VALUE);
  auto refused = openRegularForReading(narrowPath, LastLink::Refuse);
  ::CloseHandle(locker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sysErrno(), ERROR_SHARING_VIOLATION);
  EXPECT_NE(errText(refused.error()), "Zugriff verweigert");
  ::DeleteFileW(path.c_str());

  auto folder = openRegularForReading(std::string(tempDir, tempDir + ::wcslen(tempDir)), LastLink::Follow);
  EXPECT_FALSE(folder);
}

TEST(ErrnoText, IsTheSystemsTextAsAPhrase) {
  setLang("en");
  for (int code : {ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL}) {
    std::string text = errnoText(code);
    ASSERT_FALSE(text.empty());
    EXPECT_FALSE(text[0] >= 'A' && text[0] <= 'Z') << text;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text.back(), '\n') << text;
  }
  setLang("");
  EXPECT_EQ(errText(sysError(ERROR_ACCESS_DENIED, "open", "C:\\x")), "Zugriff verweigert");
  EXPECT_EQ(errText(sysError(ERROR_PATH_NOT_FOUND, "open", "C:\\x\\y")), "nicht gefunden");
}

// The codes that mean what an errno value means have its German text.
TEST(ErrnoText, CommonCodesHaveTheGermanTextsOfTheirErrnoCounterparts) {
  const std::pair<int, const char*> cases[] = {
      {ERROR_DISK_FULL, "kein Platz mehr auf dem Datenträger"},
      {ERROR_DIRECTORY, "kein Ordner"},
      {ERROR_ALREADY_EXISTS, "existiert bereits"},
      {ERROR_DIR_NOT_EMPTY, "Ordner ist nicht leer"},
      {ERROR_SHARING_VIOLATION, "wird von einem anderen Programm verwendet"},
      {WSAECONNREFUSED, "Verbindung abgelehnt"},
      {ERROR_BROKEN_PIPE, "Datenübergabe unterbrochen (Broken Pipe)"},
  };
  for (const auto& [code, german] : cases) {
    setLang("");
    EXPECT_EQ(errnoText(code), german) << code;
    setLang("en");
    EXPECT_NE(errnoText(code), german) << code;
  }
  setLang("");
}

}  // namespace
}  // namespace kv
