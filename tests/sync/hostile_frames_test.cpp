// Frames a hostile peer can build, each within the frame limit, that once
// cost minutes of processor time or unbounded memory: huge exclude lists,
// patterns of brackets, folder records of endless depth, acknowledgements
// that repeat a file number, owner names of megabytes, floods of notes, and
// a chain of folders thousands deep. Each is refused or handled in time and
// memory in proportion to its size; both are measured in this process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/lang.hpp"
#include "scripted_sender.hpp"
#include "support/cost.hpp"
#include "sync/filter.hpp"
#include "sync/sender.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using namespace kv::test;

struct Pathology {
  std::string label;
  // Builds the frames in `base` (an empty folder), which is not measured,
  // and returns the work that is.
  std::function<std::function<void()>(const std::string& base)> prepare;
  double maxCpuSeconds;
  double maxHeapMiB;
};

// The Receiver's answer to a SyncBegin (as JSON) that it refuses.
Status refusedBegin(const std::string& root, const std::string& begin) {
  ScriptedSender sender(configFor(root));
  sender.raw(kFrameSyncBegin, begin);
  return sender.result();
}

std::vector<std::string> deepPath(std::size_t elements) { return std::vector<std::string>(elements, "d"); }

// `depth` folders named `name`, each in the one before, below `root`; the
// file "end" with "x" in the deepest.
void makeChain(const std::string& root, int depth, const char* name) {
  makeDirs(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name, 0755), 0);
    int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = ::openat(fd, "end", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_EQ(::write(file, "x", 1), 1);
  ::close(file);
  ::close(fd);
}

// A Receiver played by hand for the Sender: wants file 0 of every batch and
// answers every batch end with the acknowledgement `ack`. Returns how many
// times the file came.
int receiverAnswering(Channel& ch, const std::string& ack) {
  int files = 0;
  while (true) {
    auto frame = ch.recv();
    if (!frame) return files;
    switch (frame->type) {
      case kFrameSyncBegin:
        (void)ch.sendMsg(kFrameSyncReady, SyncReady{"/target", -1});
        break;
      case kFrameBatch:
        (void)ch.sendMsg(kFrameNeed, NeedMsg{{0}, {}, {}});
        break;
      case kFrameFile:
        ++files;
        break;
      case kFrameBatchEnd:
        (void)ch.send(kFrameBatchAck, ack);
        break;
      case kFrameSyncEnd:
        (void)ch.sendMsg(kFrameSyncDone, SyncDone{});
        return files;
      default:
        break;
    }
    (void)ch.flush();
  }
}

const std::vector<Pathology>& pathologies() {
  static const std::vector<Pathology> list = {
      {"300,000 exclude patterns in SyncBegin",
       [](const std::string& base) {
         SyncBegin begin = posixBegin();
         for (int i = 0; i < 300000; ++i) begin.excludes.push_back("*.x" + std::to_string(i));
         return [root = base + "/target", payload = json::encode(begin)] {
           auto result = refusedBegin(root, payload);
           ASSERT_FALSE(result);
           EXPECT_EQ(result.error().text(), "zu viele Ausschluss-Muster (höchstens 1024)");
         };
       },
       5, 64},
      {"one exclude pattern of 15 MiB brackets in SyncBegin",
       [](const std::string& base) {
         SyncBegin begin = posixBegin();
         begin.excludes.push_back(std::string(15 << 20, '['));
         return [root = base + "/target", payload = json::encode(begin)] {
           auto result = refusedBegin(root, payload);
           ASSERT_FALSE(result);
           EXPECT_EQ(result.error().text(), "Ausschluss-Muster zu lang (zusammen höchstens 65536 Bytes)");
         };
       },
       5, 64},
      {"a glob of 4 MiB brackets, translated",
       [](const std::string&) {
         return [glob = std::string(4 << 20, '[')] {
           // No closing bracket anywhere: every "[" is a literal one.
           std::string re = globToRegex(glob, "", false);
           EXPECT_EQ(re.size(), 2 + glob.size() * 2);
           EXPECT_TRUE(re.ends_with("\\[$"));
         };
       },
       5, 32},
      {"a folder record 300,000 elements deep",
       [](const std::string& base) {
         return [root = base + "/target", payload = json::encode(batchOf({dirRec(deepPath(300000), {fileEntry("f", "x")})}))] {
           ScriptedSender sender(configFor(root));
           sender.begin();
           sender.raw(kFrameBatch, payload);
           EXPECT_TRUE(sender.expect<NeedMsg>(kFrameNeed).ids.empty());
           EXPECT_EQ(sender.end().stats.failed, 1);
           EXPECT_NE(sender.notesText().find("e Ordner abgelehnt: Pfad länger als 32767 Bytes"), std::string::npos);
           EXPECT_TRUE(sender.result());
         };
       },
       5, 64},
      {"100 records 16,000 elements deep below a folder that failed",
       [](const std::string& base) {
         std::vector<DirRec> dirs = {dirRec({}, {dirEntry("ro")}), dirRec({"ro"}, {dirEntry("a")}),
                                     dirRec({"ro", "a"}, {fileEntry("f", "x")})};
         std::vector<std::string> below = {"ro", "a"};
         below.resize(16000, "b");
         for (int i = 0; i < 100; ++i) dirs.push_back(dirRec(below, {fileEntry("g", "x")}));
         return [root = base + "/target", payload = json::encode(batchOf(std::move(dirs)))] {
           makeDirs(root);
           // Nothing can be created in there: "ro/a" fails.
           TmpfsMount readOnly(root + "/ro", "ro,size=64k");
           ScriptedSender sender(configFor(root));
           sender.begin();
           sender.raw(kFrameBatch, payload);
           EXPECT_TRUE(sender.expect<NeedMsg>(kFrameNeed).ids.empty());
           EXPECT_EQ(sender.end().stats.failed, 101);
           EXPECT_TRUE(sender.result());
         };
       },
       5, 128},
      {"an acknowledgement asking for one file 2,000,000 times",
       [](const std::string& base) {
         writeFile(base + "/only", "content");
         BatchAckMsg ack;
         ack.retry.assign(2'000'000, 0);
         return [src = base + "/only", payload = json::encode(ack)] {
           auto [a, b] = memoryPipePair(4 << 20);
           Channel senderSide(std::shared_ptr<ByteStream>(std::move(a)), "sender");
           Channel receiverSide(std::shared_ptr<ByteStream>(std::move(b)), "receiver");
           int sent = 0;
           std::thread rx([&] {
             sent = receiverAnswering(receiverSide, payload);
             receiverSide.close();
           });
           Sender sender(senderSide, SenderConfig{.src = src, .peerOS = "posix"});
           auto result = sender.run();
           senderSide.close();
           rx.join();
           ASSERT_FALSE(result);
           EXPECT_EQ(result.error().text(), "Protokollfehler: ungültige Datei-Nummer vom Empfänger");
           EXPECT_EQ(sent, 3);  // the first send and two retries
         };
       },
       5, 64},
      {"an owner name of 1 MiB",
       [](const std::string& base) {
         BatchMsg batch = batchOf({dirRec({}, {fileEntry("f", "x")})});
         batch.users[1000] = std::string(1 << 20, 'u');
         return [root = base + "/target", payload = json::encode(batch)] {
           ScriptedSender sender(configFor(root));
           sender.begin();
           sender.raw(kFrameBatch, payload);
           auto result = sender.result();
           ASSERT_FALSE(result);
           EXPECT_EQ(result.error().text(), "Protokollfehler: Besitzername zu lang");
         };
       },
       5, 32},
      {"70,000 owner names",
       [](const std::string& base) {
         BatchMsg batch = batchOf({dirRec({}, {fileEntry("f", "x")})});
         for (std::uint32_t i = 0; i < 70000; ++i) batch.groups[i] = "group" + std::to_string(i);
         return [root = base + "/target", payload = json::encode(batch)] {
           ScriptedSender sender(configFor(root));
           sender.begin();
           sender.raw(kFrameBatch, payload);
           // Names matter only where owners are set, which takes root;
           // otherwise they are dropped after their length was checked.
           if (::geteuid() != 0) {
             (void)sender.expect<NeedMsg>(kFrameNeed);
             sender.end();
             EXPECT_TRUE(sender.result());
             return;
           }
           auto result = sender.result();
           ASSERT_FALSE(result);
           EXPECT_EQ(result.error().text(), "Protokollfehler: zu viele Besitzernamen");
         };
       },
       5, 32},
      {"24,000 entries named .. under a folder 16,000 bytes deep",
       [](const std::string& base) {
         // On a file system of its own, which goes away in one step: removing
         // a chain this deep from a disk takes a while.
         auto fs = std::make_shared<TmpfsMount>(base + "/target", "size=64m");
         makeChain(base + "/target", 8000, "d");
         DirRec rec = dirRec(deepPath(8000), {});
         rec.entries.assign(8000, dirEntry(".."));
         return [fs, root = base + "/target", payload = json::encode(batchOf({std::move(rec)}))] {
           ScriptedSender sender(configFor(root));
           sender.begin();
           std::size_t keptBytes = 0;
           for (int i = 0; i < 3; ++i) {
             sender.raw(kFrameBatch, payload);
             NeedMsg need = sender.expect<NeedMsg>(kFrameNeed);
             std::size_t bytes = 0;
             for (const auto& item : need.logs) bytes += item.text.size();
             EXPECT_LE(bytes, kMaxNoteFrameBytes);
             keptBytes += bytes;
           }
           SyncDone done = sender.end();
           ASSERT_FALSE(done.logs.empty());
           EXPECT_TRUE(done.logs.back().text.starts_with("… und ")) << done.logs.back().text;
           EXPECT_EQ(done.stats.failed, 24000);
           EXPECT_LE(sender.notes().size(), kMaxNotes + 1);
           EXPECT_LE(keptBytes, 3 * kMaxNoteFrameBytes);
           EXPECT_TRUE(sender.result());
         };
       },
       10, 64},
  };
  return list;
}

TEST(HostileFrames, CostStaysInProportionToTheFrame) {
  setLang("de");
  for (const auto& pathology : pathologies()) {
    SCOPED_TRACE(pathology.label);
    TempDir base;
    std::function<void()> work = pathology.prepare(base.path());
    Cost cost = measureCost(work);
    EXPECT_LE(cost.cpuSeconds, pathology.maxCpuSeconds * kCpuScale);
    EXPECT_LE(cost.peakHeapMiB(), pathology.maxHeapMiB);
    std::printf("  %-60s %6.2f s %7.1f MiB\n", pathology.label.c_str(), cost.cpuSeconds, cost.peakHeapMiB());
  }
}

// A chain of folders thousands deep, mirrored from a real Sender to a real
// Receiver: every folder is entered, created and finished once, without
// opening the chain again from the top and without a copy of the path per
// folder. Each folder record still carries its whole path, as the protocol
// has it, so the frames themselves grow with the square of the depth.
TEST(HostileFrames, ADeepChainOfFoldersMirrorsWithoutReopeningFromTheTop) {
  TempDir dir;
  // On a file system of its own, which goes away in one step: removing a
  // chain this deep from a disk takes a while.
  TmpfsMount fs(dir / "fs", "size=64m");
  const std::string base = dir / "fs";
  const std::string src = base + "/src";
  constexpr int kDepth = 3000;
  makeChain(src, kDepth, "d");
  Status received;
  Result<ReceiverStats> sent = fail(Error::plain("not run"));
  Cost cost = measureCost([&] {
    auto [a, b] = memoryPipePair(4 << 20);
    Channel senderSide(std::shared_ptr<ByteStream>(std::move(a)), "sender");
    Channel receiverSide(std::shared_ptr<ByteStream>(std::move(b)), "receiver");
    std::thread rx([&] {
      Receiver receiver(receiverSide, configFor(base + "/dst", recvOpts([](RecvOpts& o) { o.deleteExtras = true; })));
      received = receiver.run();
      receiverSide.close();
    });
    Sender sender(senderSide, SenderConfig{.src = src, .peerOS = "posix"});
    sent = sender.run();
    senderSide.close();
    rx.join();
  });
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(received) << received.error().text();
  EXPECT_EQ(sent->dirsCreated, kDepth);
  EXPECT_EQ(sent->okFiles, 1);
  std::printf("  depth %d: %.2f s %.1f MiB\n", kDepth, cost.cpuSeconds, cost.peakHeapMiB());
  EXPECT_LE(cost.cpuSeconds, 8 * kCpuScale);
  EXPECT_LE(cost.peakHeapMiB(), 40);
}

}  // namespace
}  // namespace kv
