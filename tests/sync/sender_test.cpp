/*
 * Runs a real Sender against a Receiver played by the test, then checks the frames, contents and
 * counters that result. runSender joins the two by an in-memory pipe: the Sender works on the
 * test's thread, while serve answers on a second one until SyncEnd, an unexpected frame or a
 * closed channel. Tests steer it through two hooks, one choosing the wanted files of a batch, the
 * other accepting or rejecting each finished file. The recorded fields may be read once runSender
 * has returned, because it joins the thread first. The throttle test needs no channel and only
 * measures time.
 */
#include "sync/sender.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "core/lang.hpp"
#include "sync/names.hpp"
#include "support/random.hpp"
#include "support/support.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using test::randomBytes;

using test::TempDir;

// The payload is a copy of its own, so that it can be read after the channel has gone on to later
// frames.
struct SeenFrame {
  char type;
  std::string payload;
};

// A Receiver played by the test: it answers the Sender's frames by a script
// and records everything it saw. By default it wants every file and
// acknowledges every file as committed.
class ScriptedReceiver {
 public:
  // File numbers start at 0 in each batch and run through all its folders, so a.txt in the root
  // can be 0 and sub/big.bin 1. A test that replaces this hook must fill the ids itself. Both
  // hooks run on the receiver thread.
  std::function<NeedMsg(const BatchMsg&, int batchIndex)> need = [](const BatchMsg& b, int) {
    NeedMsg n;
    for (std::int64_t i = 0; i < fileCount(b); ++i) n.ids.push_back(i);
    return n;
  };
  // Called for every finished file; returns false to ask for a retry.
  std::function<bool(const FileEndMsg&, const std::string& content, int attempt)> accept =
      [](const FileEndMsg&, const std::string&, int) { return true; };

  std::vector<SeenFrame> frames;  // the Sender's frames, in order
  std::vector<BatchMsg> batches;
  std::map<std::int64_t, std::string> contents;  // by file number, last batch
  // Stays empty in a run that ends with SyncEnd and has no bad frame. A run the Sender breaks off
  // leaves a receive error here, so tests of refusals do not check it.
  std::string error;

  // data gathers the current file and ack the current round. A rejected file is sent again in a
  // further round of the same batch, with a BatchEnd of its own, so ack lasts for one round but
  // attempts for the whole batch.
  void serve(Channel& ch) {
    std::string data;
    BatchAckMsg ack;
    std::map<std::int64_t, int> attempts;
    while (true) {
      auto f = ch.recv();
      if (!f) {
        error = f.error().text();
        return;
      }
      frames.push_back({f->type, std::string(f->payload)});
      switch (f->type) {
        case kFrameSyncBegin:
          (void)ch.sendMsg(kFrameSyncReady, SyncReady{"/target", 1 << 30});
          break;
        case kFrameBatch: {
          batches.push_back(decode<BatchMsg>(f->payload).value());
          // The next batch uses the same numbers for other files, so old attempt counts must not
          // carry over.
          attempts.clear();
          (void)ch.sendMsg(kFrameNeed, need(batches.back(), static_cast<int>(batches.size()) - 1));
          break;
        }
        case kFrameFile:
          // For a resumed file this holds only what follows the offset, not the prefix the
          // Receiver is said to have.
          data.clear();
          break;
        case kFrameData:
          data.append(f->payload);
          break;
        case kFrameDataDeflate: {
          // One compressed frame unpacks to at most one block. n receives the real length, so a
          // short last block is not padded with zeros.
          std::string out(kMaxBlock, '\0');
          std::size_t n = 0;
          auto* d = libdeflate_alloc_decompressor();
          auto r = libdeflate_deflate_decompress(d, f->payload.data(), f->payload.size(), out.data(), out.size(), &n);
          libdeflate_free_decompressor(d);
          if (r != LIBDEFLATE_SUCCESS) error = "bad Z block";
          data.append(out.data(), n);
          break;
        }
        case kFrameFileEnd: {
          auto end = decode<FileEndMsg>(f->payload).value();
          // Stored before the verdict, so even rejected content is kept until the next attempt
          // replaces it.
          contents[end.id] = data;
          // The hook sees 0 for the first attempt, and the count goes up afterwards.
          if (accept(end, data, attempts[end.id]++)) {
            ack.ok++;
            ack.bytes += end.size;
          } else {
            ack.retry.push_back(end.id);
          }
          break;
        }
        case kFrameFileErr:
          ack.failed++;
          break;
        case kFrameBatchEnd: {
          (void)ch.sendMsg(kFrameBatchAck, ack);
          // Without the reset, a retry round would report the first round's files and its retry
          // list again, and a rejected file would be asked for without end.
          ack = BatchAckMsg{};
          break;
        }
        // The 7 and the log text are made up. No test sends seven files, so finding them in the
        // result proves that they came from this reply and not from the Sender's own counting.
        case kFrameSyncEnd:
          (void)ch.sendMsg(kFrameSyncDone, SyncDone{ReceiverStats{.okFiles = 7}, {LogItem{"i", "fertig"}}});
          (void)ch.flush();
          return;
        default:
          error = std::string("unexpected frame ") + f->type;
          return;
      }
    }
  }

  // Gives the run as one word, such as GBFDfbe: begin, batch, file, data, file end, batch end,
  // sync end. Z is a compressed data frame and x a file that could not be read.
  [[nodiscard]] std::string types() const {
    std::string out;
    for (const auto& f : frames) out += f.type;
    return out;
  }
};

// The result starts as an error, so a run that never took place cannot pass for a success.
struct Run {
  Result<ReceiverStats> result = fail(Error::plain("not run"));
  SenderStats stats;
  std::int64_t endedFiles = 0;
  std::int64_t endedBytes = 0;
  std::vector<std::string> peerLogs;
};

Run runSender(ScriptedReceiver& receiver, SenderConfig config) {
  auto [a, b] = memoryPipePair(4 << 20);
  Channel senderSide(std::shared_ptr<ByteStream>(std::move(a)), "sender");
  Channel receiverSide(std::shared_ptr<ByteStream>(std::move(b)), "receiver");
  std::thread rx([&] {
    receiver.serve(receiverSide);
    // A receiver that stops must not leave the Sender blocked on it.
    receiverSide.close();
  });
  Run run;
  if (config.peerOS.empty()) config.peerOS = "posix";
  // Replaces any logPeer the test has set. Only the texts are kept, without their level.
  config.logPeer = [&](LogLevel, const std::string& text) { run.peerLogs.push_back(text); };
  {
    Sender sender(senderSide, config);
    run.result = sender.run();
    run.stats = sender.stats();
    run.endedFiles = sender.endedFiles();
    run.endedBytes = sender.endedBytes();
  }
  // Must come before the join. When the Sender gives up early, as with a missing source, no
  // SyncEnd is sent and serve still waits in recv; closing this end wakes it, and without that the
  // join would hang.
  senderSide.close();
  rx.join();
  return run;
}

std::string digestOf(const std::string& data, DigestKind kind = DigestKind::Sha256) {
  ContentHash h(kind);
  h.update(data);
  return h.digest();
}

// 4500 entries make records of 2000, 2000 and 500. "more" is true on the first two and false on
// the last, which tells the Receiver that the folder is complete.
TEST(Sender, LongFolderTravelsInChunksWithMetaOnlyOnTheFirst) {
  TempDir dir;
  for (int i = 0; i < 4500; ++i) test::writeFile(dir / fmt::format("f{:05}", i), "");
  ScriptedReceiver rx;
  rx.need = [](const BatchMsg&, int) { return NeedMsg{}; };
  auto run = runSender(rx, SenderConfig{.src = dir.path()});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
  EXPECT_EQ(rx.error, "");
  std::vector<DirRec> recs;
  // Records are gathered over all batches, because the test does not fix how many of them share
  // one batch.
  for (auto& b : rx.batches)
    for (auto& d : b.dirs) recs.push_back(d);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].entries.size(), 2000u);
  EXPECT_EQ(recs[1].entries.size(), 2000u);
  EXPECT_EQ(recs[2].entries.size(), 500u);
  EXPECT_TRUE(recs[0].meta.has_value());
  EXPECT_FALSE(recs[1].meta.has_value());
  EXPECT_FALSE(recs[2].meta.has_value());
  EXPECT_TRUE(recs[0].more && recs[1].more && !recs[2].more);
  EXPECT_TRUE(recs[0].path.empty());
  // Owner names travel once: root's name in the first batch only.
  EXPECT_EQ(rx.batches[0].users.count(::getuid()), 1u);
  for (std::size_t i = 1; i < rx.batches.size(); ++i) EXPECT_TRUE(rx.batches[i].users.empty());
  // Nothing wanted: no file data, no batch ends.
  EXPECT_EQ(rx.types().find_first_of("FDZfba"), std::string::npos) << rx.types();
  EXPECT_EQ(run.stats.upToDateFiles, 4500);
  // Three records, but one folder: the root counts here, and its later chunks do not count again.
  EXPECT_EQ(run.stats.dirs, 1);
  EXPECT_EQ(run.result->okFiles, 7);
  EXPECT_EQ(run.peerLogs, std::vector<std::string>{"fertig"});
}

TEST(Sender, SendsWantedFilesVerifiablyAndCountsTheRest) {
  TempDir dir;
  test::makeDirs(dir / "sub");
  // 1300 KiB is 512 + 512 + 276. Random bytes do not shrink, which the comparison with wireBytes
  // below relies on.
  std::string big = randomBytes(1300 * 1024, 1);  // three blocks, incompressible
  test::writeFile(dir / "a.txt", std::string(100000, 'a'));
  test::writeFile(dir / "sub/big.bin", big);
  test::writeFile(dir / "sub/small.txt", "klein");
  ScriptedReceiver rx;
  rx.need = [](const BatchMsg&, int) { return NeedMsg{{0, 1}, {}, {}}; };  // a.txt and big.bin
  ProgressCounters prog;
  auto run = runSender(rx, SenderConfig{.src = dir.path(), .progress = &prog});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
  ASSERT_EQ(rx.error, "");
  EXPECT_EQ(rx.contents.at(0), std::string(100000, 'a'));
  EXPECT_EQ(rx.contents.at(1), big);
  // The digest and size the Sender states are checked against what really arrived, not against the
  // source file.
  for (const auto& f : rx.frames) {
    if (f.type != 'f') continue;
    auto end = decode<FileEndMsg>(f.payload).value();
    EXPECT_EQ(end.hash, digestOf(rx.contents.at(end.id)));
    EXPECT_EQ(end.size, static_cast<std::int64_t>(rx.contents.at(end.id).size()));
  }
  EXPECT_EQ(run.stats.sentFiles, 2);
  EXPECT_EQ(run.stats.upToDateFiles, 1);
  EXPECT_EQ(run.stats.upToDateBytes, 5);
  EXPECT_EQ(run.stats.dirs, 2);
  EXPECT_EQ(run.endedFiles, 2);
  ProgressFigures figures = prog.figures();
  // Progress also covers files that needed no transfer: two sent and one up to date make 3, and
  // the 5 bytes of "klein" are in the sum. endedFiles above counts just the two that were sent.
  EXPECT_EQ(figures.files, 3);
  EXPECT_EQ(figures.bytes, 100000 + static_cast<std::int64_t>(big.size()) + 5);
  EXPECT_EQ(figures.phase, ProgressPhase::Sync);
  EXPECT_GT(run.stats.wireBytes, static_cast<std::int64_t>(big.size()));
}

TEST(Sender, CompressionFollowsModeExtensionAndBlockSize) {
  TempDir dir;
  // Grown to just over 600 KiB, so every file made from it takes two blocks and each gets its own
  // letter in expectTypes.
  std::string text;
  while (text.size() < 600 * 1024) text += "Die Sonne scheint über dem Server. ";
  struct Case {
    const char* name;
    std::string mode;
    std::string content;
    std::string expectTypes;  // data frame types of the file
  };
  // The file name decides in "auto" whatever its case, so the same text stays plain as
  // ARCHIVE.ZIP. 511 equal bytes would shrink well but go plain even with "on". In noise2.txt the
  // choice falls per block: the first 524288 bytes are pure noise and go plain, while the second
  // block has 90112 bytes of noise and 300000 times 'a', which pays off.
  const Case cases[] = {
      // "auto" samples half a MiB compressed; what shrinks stays so until
      // a plain turn after compressed's own figures are in.
      {"page.txt", "auto", text, "ZZ"},
      {"ARCHIVE.ZIP", "auto", text, "DD"},
      {"photo.jpg", "auto", text, "DD"},
      {"tiny.txt", "on", std::string(511, 'a'), "D"},
      {"page2.txt", "off", text, "DD"},
      {"noise.txt", "auto", randomBytes(600 * 1024, 2), "DD"},
      {"noise2.txt", "on", randomBytes(600 * 1024, 3) + std::string(300000, 'a'), "DZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    test::writeFile(path, c.content);
    ScriptedReceiver rx;
    SendOpts opts;
    opts.compress = c.mode;
    auto run = runSender(rx, SenderConfig{.src = path, .opts = opts});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    std::string types;
    for (const auto& f : rx.frames)
      if (f.type == kFrameData || f.type == kFrameDataDeflate) types += f.type;
    EXPECT_EQ(types, c.expectTypes);
    // Whichever way the blocks travelled, the file must arrive unchanged.
    EXPECT_EQ(rx.contents.at(0), c.content);
    ::unlink(path.c_str());
  }
}

TEST(Sender, SingleFileSourceIsOneBatchWithTheEmptyPath) {
  TempDir dir;
  test::writeFile(dir / "only.sql", "CREATE TABLE t;");
  ScriptedReceiver rx;
  auto run = runSender(rx, SenderConfig{.src = dir / "only.sql"});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
  auto begin = decode<SyncBegin>(rx.frames.at(0).payload).value();
  EXPECT_TRUE(begin.single);
  ASSERT_EQ(rx.batches.size(), 1u);
  ASSERT_EQ(rx.batches[0].dirs.size(), 1u);
  EXPECT_TRUE(rx.batches[0].dirs[0].path.empty());
  ASSERT_EQ(rx.batches[0].dirs[0].entries.size(), 1u);
  EXPECT_EQ(rx.batches[0].dirs[0].entries[0].name, "only.sql");
  EXPECT_EQ(rx.types(), "GBFDfbe");
  // The wire count starts after SyncBegin and ends with SyncEnd.
  std::int64_t wire = 0;
  // Each frame costs five bytes besides its payload, so the D frame with the 15-byte statement
  // adds 20. Index 0 is SyncBegin and is left out.
  for (std::size_t i = 1; i < rx.frames.size(); ++i) wire += static_cast<std::int64_t>(rx.frames[i].payload.size()) + 5;
  EXPECT_EQ(run.stats.wireBytes, wire);
}

TEST(Sender, DryRunCountsWithoutSendingData) {
  TempDir dir;
  test::writeFile(dir / "a", "12345");
  test::writeFile(dir / "b", "678");
  ScriptedReceiver rx;
  // Number 1 is b, so 3 bytes would be sent, and a counts as up to date. As no file follows, there
  // is no batch end either, just as when nothing is wanted.
  rx.need = [](const BatchMsg&, int) { return NeedMsg{{1}, {}, {}}; };
  SendOpts opts;
  opts.dryRun = true;
  auto run = runSender(rx, SenderConfig{.src = dir.path(), .opts = opts});
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(rx.types(), "GBe");
  EXPECT_EQ(run.stats.wouldFiles, 1);
  EXPECT_EQ(run.stats.wouldBytes, 3);
  EXPECT_EQ(run.stats.upToDateFiles, 1);
}

TEST(Sender, ResumeHashesThePrefixAndRetryStartsFromZero) {
  TempDir dir;
  std::string content = randomBytes(3 * 1024 * 1024 + 123, 4);
  test::writeFile(dir / "big", content);
  for (DigestKind kind : {DigestKind::Sha256, DigestKind::Xxh3}) {
    SCOPED_TRACE(kind == DigestKind::Xxh3 ? "xxh3" : "sha256");
    ScriptedReceiver rx;
    // The second field asks to resume file 0 at 1 MiB. The Sender must still read that first MiB
    // from disk, because the digest covers the whole file.
    rx.need = [](const BatchMsg&, int) { return NeedMsg{{0}, {{0, 1 << 20}}, {}}; };
    std::vector<std::int64_t> offsets;
    rx.accept = [&](const FileEndMsg& end, const std::string& data, int attempt) {
      // The first attempt sent only the rest, but its digest covers everything.
      EXPECT_EQ(end.hash, digestOf(content, kind));
      EXPECT_EQ(end.size, static_cast<std::int64_t>(content.size()));
      EXPECT_EQ(data.size(), attempt == 0 ? content.size() - (1 << 20) : content.size());
      // Rejects the first attempt and takes the second, which makes the Sender drop the offset and
      // start again at 0.
      return attempt > 0;
    };
    auto run = runSender(rx, SenderConfig{.src = dir.path(), .digest = kind});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    for (const auto& f : rx.frames)
      if (f.type == kFrameFile) offsets.push_back(decode<FileMsg>(f.payload)->offset);
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{1 << 20, 0}));
    EXPECT_EQ(rx.types(), "GBFDDDDDfbFDDDDDDDfbe");  // 2 MiB + 123 bytes, then all 3 MiB + 123
    // Two attempts are still one file. The ended bytes are the file's full size once, neither the
    // shortened first attempt nor the sum of both.
    EXPECT_EQ(run.stats.sentFiles, 1);
    EXPECT_EQ(run.endedFiles, 1);
    EXPECT_EQ(run.endedBytes, static_cast<std::int64_t>(content.size()));
  }
}

TEST(Sender, InvalidFileNumbersEndTheRun) {
  TempDir dir;
  for (const char* n : {"a", "b", "c"}) test::writeFile(dir / n, n);
  // With three files only 0 to 2 are valid: 5 is too high, 1 comes twice, -1 is negative.
  const std::vector<NeedMsg> bad{{{5}, {}, {}}, {{1, 1}, {}, {}}, {{-1}, {}, {}}};
  for (const auto& need : bad) {
    ScriptedReceiver rx;
    rx.need = [&](const BatchMsg&, int) { return need; };
    auto run = runSender(rx, SenderConfig{.src = dir.path()});
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().kind(), ErrorKind::Proto);
    EXPECT_EQ(run.result.error().text(), "Protokollfehler: ungültige Datei-Nummer vom Empfänger");
    // The first 1 of the double entry is valid by itself, yet no file starts: the whole list is
    // checked before anything is sent.
    EXPECT_EQ(rx.types().find('F'), std::string::npos);
  }
}

TEST(Sender, FileVanishingAfterListingBecomesAnErrorFrame) {
  setLang("de");
  TempDir dir;
  test::writeFile(dir / "gone", "x");
  test::writeFile(dir / "stays", "y");
  ScriptedReceiver rx;
  // This hook runs when the listing has arrived and the Sender still waits for the answer, so the
  // file is listed for certain and gone before it is opened.
  rx.need = [&](const BatchMsg& b, int) {
    ::unlink((dir / "gone").c_str());
    NeedMsg n;
    for (std::int64_t i = 0; i < fileCount(b); ++i) n.ids.push_back(i);
    return n;
  };
  auto run = runSender(rx, SenderConfig{.src = dir.path()});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
  // The x takes the place of the whole F, D, f group of file 0. One lost file does not end the
  // run; the next one follows in the same batch.
  EXPECT_EQ(rx.types(), "GBxFDfbe");
  auto err = decode<FileErrMsg>(rx.frames[2].payload).value();
  EXPECT_EQ(err.id, 0);
  EXPECT_EQ(err.msg, "nicht gefunden");
  EXPECT_EQ(run.stats.failed, 1);
  EXPECT_EQ(run.stats.sentFiles, 1);
}

TEST(Sender, RefusesMissingAndSpecialSourcesBeforeAnyFrame) {
  setLang("de");
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string src;
    std::string text;
  };
  const Case cases[] = {
      {dir / "missing", "Quelle " + dir / "missing" + ": nicht gefunden"},
      {dir / "pipe", "Quelle " + dir / "pipe" + " ist weder Datei noch Ordner"},
  };
  for (const auto& c : cases) {
    ScriptedReceiver rx;
    auto run = runSender(rx, SenderConfig{.src = c.src});
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().text(), c.text);
    // Not even SyncBegin may go out, so the other side never prepares for a source that cannot be
    // read.
    EXPECT_TRUE(rx.frames.empty());
  }
}

TEST(Sender, ThrottleKeepsTheAverageRate) {
  // 2 MB at 4 MB/s: about half a second; the slack after the start is 300 ms.
  Throttle t(4e6);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) t.spend(50'000);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 40 x 50'000 bytes at 4e6 per second take 0.5 s, which leaves at least 0.15 s after the slack
  // and a small margin. There is no upper limit, since a busy machine may take longer.
  EXPECT_GE(took, 0.5 - 0.3 - 0.05);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// What a local user who may write in the source tree can swap in between
// listing and reading, done on the Receiver's thread after the listing went
// out and before the Sender opens anything: a file, or a folder on the way
// to it, for a link to a secret outside the tree, or for something that
// would block. Nothing outside is read, and a changed entry is reported.
TEST(Sender, EntriesSwappedAfterListingAreNotFollowed) {
  setLang("de");
  struct Case {
    std::string label;
    std::string source;  // below the case's folder: a folder, or one file
    std::function<void(const std::string& dir)> swap;
    std::string frames;   // the Sender's frame types
    std::string message;  // of the x frame, if any
    std::string content;  // of the one file sent, if any
  };
  // Renaming works for files and folders alike and keeps the listed content under the .old name,
  // where a Sender that already holds it open can still read it.
  auto replaceByLink = [](const std::string& path, const std::string& target) {
    ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  };
  // Below a source folder, a swapped entry gives an x frame and the run still succeeds. When the
  // source itself or the folder above a single file is swapped, the file arrives with its old
  // content "listed": the Sender reads what it had found at first and does not look the path up
  // again.
  const Case cases[] = {
      {"a file becomes a FIFO", "src",
       [](const std::string& dir) {
         ::unlink((dir + "/src/sub/file").c_str());
         // An ordinary open for reading waits for a writer, and here none comes, so a Sender that
         // opened the FIFO that way would hang.
         ASSERT_EQ(::mkfifo((dir + "/src/sub/file").c_str(), 0600), 0);
       },
       "GBxbe", "seit der Auflistung verändert", ""},
      {"a file becomes a link to a secret", "src",
       [&](const std::string& dir) { replaceByLink(dir + "/src/sub/file", dir + "/outside/file"); }, "GBxbe",
       "seit der Auflistung verändert", ""},
      {"a folder on the way becomes a link to a folder outside", "src",
       [&](const std::string& dir) { replaceByLink(dir + "/src/sub", dir + "/outside"); }, "GBxbe",
       "seit der Auflistung verändert", ""},
      {"a folder on the way becomes a file", "src",
       [](const std::string& dir) {
         // Now a part of the path is no folder any more. This must give the same message as a link
         // in its place.
         ASSERT_EQ(::rename((dir + "/src/sub").c_str(), (dir + "/src/sub.old").c_str()), 0);
         test::writeFile(dir + "/src/sub", "now a file");
       },
       "GBxbe", "seit der Auflistung verändert", ""},
      {"the root becomes a link to a folder outside", "src",
       [&](const std::string& dir) { replaceByLink(dir + "/src", dir + "/outside"); }, "GBFDfbe", "", "listed"},
      {"a single file becomes a link to a secret", "src/sub/file",
       [&](const std::string& dir) { replaceByLink(dir + "/src/sub/file", dir + "/outside/file"); }, "GBFDfbe", "",
       "listed"},
      {"the folder of a single file becomes a link outside", "src/sub/file",
       [&](const std::string& dir) { replaceByLink(dir + "/src/sub", dir + "/outside"); }, "GBFDfbe", "", "listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    test::makeDirs(dir / "src/sub");
    test::makeDirs(dir / "outside");
    test::writeFile(dir / "src/sub/file", "listed");
    // It has the same name as the listed file, so a Sender that followed a swapped folder would
    // find it and send its text, and the checks below would fail.
    test::writeFile(dir / "outside/file", "secret outside the tree");
    ScriptedReceiver rx;
    rx.need = [&](const BatchMsg& b, int) {
      c.swap(dir.path());
      NeedMsg n;
      for (std::int64_t i = 0; i < fileCount(b); ++i) n.ids.push_back(i);
      return n;
    };
    auto run = runSender(rx, SenderConfig{.src = dir / c.source});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    EXPECT_EQ(rx.types(), c.frames);
    for (const auto& f : rx.frames) {
      if (f.type == kFrameFileErr) {
        EXPECT_EQ(decode<FileErrMsg>(f.payload)->msg, c.message);
      }
    }
    // An x frame never reaches the branch that stores contents, so the map stays empty unless some
    // file was really sent.
    if (c.content.empty()) {
      EXPECT_TRUE(rx.contents.empty());
    } else {
      EXPECT_EQ(rx.contents.at(0), c.content);
    }
  }
}

}  // namespace
}  // namespace kv
