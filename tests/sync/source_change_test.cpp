// A copy that is what it says, with a real Sender and a real Receiver on
// real trees: a file that changes while it is read never reaches its final
// name as a mix of two versions, and a same-size change is seen however
// close its new time is to the old one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "support/random.hpp"
#include "core/lang.hpp"
#include "scripted_sender.hpp"
#include "sync/sender.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using namespace kv::test;

constexpr std::int64_t MiB = 1024 * 1024;

void setMtime(const std::string& path, std::int64_t mtime) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {mtime / kSecond, mtime % kSecond}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Writes `content` over the file in place, as an editor that keeps the
// inode or a program writing its data file does: no new file, no rename.
void rewriteInPlace(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(content.size())), 0);
  ::close(fd);
}

struct Pushed {
  Result<ReceiverStats> result = fail(Error::plain("not run"));
  SenderStats sender;
  ReceiverStats receiver;
  std::string notes;  // "level text" per line, both sides
};

// Pushes src into dst with a real Sender and Receiver over an in-memory pipe.
Pushed push(const std::string& src, const std::string& dst,
            std::function<void(const std::string&, std::int64_t)> afterBlock = {}) {
  auto [a, b] = memoryPipePair(4 << 20);
  Channel senderSide(std::shared_ptr<ByteStream>(std::move(a)), "sender");
  Channel receiverSide(std::shared_ptr<ByteStream>(std::move(b)), "receiver");
  Pushed out;
  std::mutex notesMutex;
  auto collect = [&](LogLevel level, const std::string& text) {
    std::lock_guard lock(notesMutex);
    out.notes += std::string(logLevelCode(level)) + " " + text + "\n";
  };
  ReceiverConfig rc = configFor(dst);
  rc.logLocal = collect;
  Status received;
  std::thread rx([&] {
    Receiver receiver(receiverSide, std::move(rc));
    received = receiver.run();
    out.receiver = receiver.stats();
    receiverSide.close();
  });
  {
    Sender sender(senderSide, SenderConfig{.src = src, .peerOS = "posix", .logLocal = collect,
                                           .afterBlock = std::move(afterBlock)});
    out.result = sender.run();
    out.sender = sender.stats();
  }
  senderSide.close();
  rx.join();
  EXPECT_TRUE(received) << received.error().text();
  return out;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The file is changed after the first block of a read, once or at every
// read. Once: the file is sent again and arrives as its new version. At
// every read: it is reported and the target keeps its old version. Never is
// any other content under the final name, and a plain rerun makes the
// target equal to the source.
TEST(SourceChange, AFileChangedWhileItIsReadIsSentAgainOrReported) {
  setLang("de");
  struct Change {
    const char* label;
    std::function<std::string(const std::string& current, unsigned attempt)> next;
  };
  const Change changes[] = {
      {"overwritten in place, same size",
       [](const std::string& current, unsigned attempt) { return randomBytes(current.size(), 100 + attempt); }},
      {"truncated", [](const std::string& current, unsigned) { return current.substr(0, current.size() / 2); }},
      {"grown",
       [](const std::string& current, unsigned attempt) {
         return current + randomBytes(static_cast<std::size_t>(kMaxBlock), 200 + attempt);
       }},
  };
  for (const Change& change : changes) {
    for (bool always : {false, true}) {
      SCOPED_TRACE(std::string(change.label) + (always ? ", at every read" : ", once"));
      TempDir base;
      const std::string src = base / "src", dst = base / "dst";
      plant(src + "/f", randomBytes(3 * MiB, 1));
      plant(src + "/g", "unverändert");
      plant(dst + "/f", "die alte Fassung");
      setMtime(dst + "/f", kBaseTime);

      unsigned reads = 0;
      std::string current = readFile(src + "/f");
      auto changeFile = [&](const std::string& rel, std::int64_t read) {
        if (rel != "f" || read > kMaxBlock) return;  // only after the first block of each read
        if (always || reads == 0) {
          current = change.next(current, reads);
          rewriteInPlace(src + "/f", current);
        }
        ++reads;
      };
      Pushed first = push(src, dst, changeFile);
      ASSERT_TRUE(first.result) << first.result.error().text();
      EXPECT_FALSE(exists(dst + "/.f.kvpart"));
      EXPECT_EQ(first.receiver.failed, 0);
      EXPECT_EQ(readFile(dst + "/g"), "unverändert");
      if (always) {
        EXPECT_EQ(reads, 3u);
        EXPECT_EQ(first.sender.changed, 1);
        EXPECT_EQ(first.receiver.okFiles, 1);
        EXPECT_EQ(readFile(dst + "/f"), "die alte Fassung");
        EXPECT_EQ(mtimeOf(dst + "/f"), kBaseTime);
        EXPECT_TRUE(has(first.notes, "w f: während der Übertragung geändert – nicht übertragen\n")) << first.notes;
      } else {
        EXPECT_EQ(reads, 2u);
        EXPECT_EQ(first.sender.changed, 0);
        EXPECT_EQ(first.receiver.okFiles, 2);
        EXPECT_TRUE(readFile(dst + "/f") == current);
        EXPECT_TRUE(has(first.notes, "i f: während der Übertragung geändert – wird erneut gesendet\n"))
            << first.notes;
      }

      Pushed again = push(src, dst);
      ASSERT_TRUE(again.result) << again.result.error().text();
      EXPECT_EQ(again.sender.changed, 0);
      EXPECT_EQ(again.receiver.okFiles, always ? 1 : 0);
      EXPECT_TRUE(readFile(dst + "/f") == readFile(src + "/f"));
      EXPECT_EQ(mtimeOf(dst + "/f"), mtimeOf(src + "/f"));
    }
  }
}

// A Receiver that cannot take a file back (an older one) gets the file
// failed at once: nothing of it is committed, and the Sender reports it.
TEST(SourceChange, TowardsAReceiverThatCannotTakeItBackTheFileFailsAtOnce) {
  setLang("de");
  TempDir base;
  const std::string src = base / "src";
  plant(src + "/f", randomBytes(2 * MiB, 3));
  auto [a, b] = memoryPipePair(4 << 20);
  Channel senderSide(std::shared_ptr<ByteStream>(std::move(a)), "sender");
  Channel receiverSide(std::shared_ptr<ByteStream>(std::move(b)), "receiver");
  // The older Receiver's side of the conversation, frame by frame.
  std::string types;
  FileErrMsg failed;
  std::thread rx([&] {
    while (auto frame = receiverSide.recv()) {
      types += frame->type;
      if (frame->type == kFrameSyncBegin) (void)receiverSide.sendMsg(kFrameSyncReady, SyncReady{"/ziel", -1});
      if (frame->type == kFrameBatch) (void)receiverSide.sendMsg(kFrameNeed, NeedMsg{{0}, {}, {}});
      if (frame->type == kFrameFileErr) failed = decode<FileErrMsg>(frame->payload).value();
      if (frame->type == kFrameBatchEnd) (void)receiverSide.sendMsg(kFrameBatchAck, BatchAckMsg{0, 0, 1, {}, {}});
      if (frame->type == kFrameSyncEnd) {
        (void)receiverSide.sendMsg(kFrameSyncDone, SyncDone{});
        (void)receiverSide.flush();
        break;
      }
    }
    receiverSide.close();
  });
  std::string notes;
  Sender sender(senderSide,
                SenderConfig{.src = src,
                             .peerOS = "posix",
                             .logLocal = [&](LogLevel level,
                                             const std::string& text) {
                               notes += std::string(logLevelCode(level)) + " " + text;
                             },
                             .afterBlock = [&](const std::string&, std::int64_t read) {
                               if (read <= kMaxBlock) rewriteInPlace(src + "/f", randomBytes(2 * MiB, 4));
                             }});
  auto result = sender.run();
  senderSide.close();
  rx.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(types, "GBFDDDDxbe");
  EXPECT_EQ(failed.msg, "während der Übertragung geändert");
  EXPECT_FALSE(failed.changed);
  EXPECT_FALSE(failed.again);
  EXPECT_EQ(sender.stats().changed, 1);
  EXPECT_EQ(sender.stats().failed, 1);
  EXPECT_EQ(sender.endedFiles(), 0);
  EXPECT_EQ(notes, "w f: während der Übertragung geändert – nicht übertragen");
}

// Between two file systems that keep nanoseconds, a file of the same size
// whose time moved by any amount is sent; afterwards the times are equal to
// the nanosecond, so a rerun finds everything up to date.
TEST(SourceChange, SameSizeChangesAreSentHoweverCloseTheirTimes) {
  const std::int64_t sourceTime = kBaseTime + 123'456'789;
  const std::int64_t newerBy[] = {1'000'000, 500'000'000, 1'500'000'000, 1'990'000'000, 2'500'000'000};
  TempDir base;
  const std::string src = base / "src", dst = base / "dst";
  for (std::int64_t delta : newerBy) {
    std::string name = std::to_string(delta);
    plant(src + "/" + name, randomBytes(MiB, static_cast<unsigned>(delta / 1000)));
    setMtime(src + "/" + name, sourceTime);
    plant(dst + "/" + name, randomBytes(MiB, static_cast<unsigned>(delta / 1000) + 1));
    setMtime(dst + "/" + name, sourceTime - delta);
  }
  Pushed first = push(src, dst);
  ASSERT_TRUE(first.result) << first.result.error().text();
  EXPECT_EQ(first.receiver.okFiles, 5);
  EXPECT_EQ(first.receiver.skippedFiles, 0);
  for (std::int64_t delta : newerBy) {
    std::string name = std::to_string(delta);
    SCOPED_TRACE(name);
    EXPECT_TRUE(readFile(dst + "/" + name) == readFile(src + "/" + name));
    EXPECT_EQ(mtimeOf(dst + "/" + name), sourceTime);
  }
  Pushed again = push(src, dst);
  ASSERT_TRUE(again.result) << again.result.error().text();
  EXPECT_EQ(again.receiver.skippedFiles, 5);
  EXPECT_EQ(again.receiver.okFiles, 0);
}

}  // namespace
}  // namespace kv
