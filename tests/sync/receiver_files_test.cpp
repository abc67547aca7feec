// The Receiver's file data: resumed partial files and their verification,
// retries after a digest mismatch, compressed blocks, a full disk, and what
// stays behind when the connection is cut in the middle of a file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "scripted_sender.hpp"
#include "sync/block_compressor.hpp"

namespace kv {
namespace {

using namespace kv::test;

constexpr std::int64_t MiB = 1024 * 1024;

// The same seed yields the same bytes on each run, and a shorter result is the start of a longer
// one: 3 MiB of seed 2 would be a true prefix of 7 MiB of seed 2. Content that is meant to differ
// therefore needs another seed.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  // Whole 8-byte words are filled, so with a size that is no multiple of 8 the tail stays zero: of
  // 12 bytes, the last 4.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The file is the sole entry of the root folder, so it gets number 0, which the tests use in
// file() and look for in ids, resume and retry.
BatchMsg oneFile(const std::string& name, std::string_view content) {
  return batchOf({dirRec({}, {fileEntry(name, content)})});
}

// A partial file that is a true start of the content saves its bytes: the Receiver asks for the
// data from 3 MiB on, and ack.bytes still counts all 7 MiB, while resumedBytes tells the share
// that was already there.
TEST(ReceiverResume, ContinuesAPartialFileAndVerifiesIt) {
  TempDir base;
  const std::string root = base / "target";
  const std::string content = randomBytes(7 * MiB, 1);
  // A partial file lies beside its target, named with a leading dot and the ending .kvpart. Its
  // length is the offset to resume at: 3 * 1048576 = 3145728.
  plant(root + "/.big.bin.kvpart", content.substr(0, 3 * MiB));
  ScriptedSender sender(configFor(root));
  sender.begin();
  NeedMsg need = sender.batch(oneFile("big.bin", content));
  EXPECT_EQ(need.ids, std::vector<std::int64_t>{0});
  EXPECT_EQ(need.resume, (std::map<std::int64_t, std::int64_t>{{0, 3145728}}));
  sender.file(0, content, 3 * MiB);
  BatchAckMsg ack = sender.batchEnd();
  EXPECT_EQ(ack.ok, 1);
  EXPECT_EQ(ack.bytes, 7 * MiB);
  SyncDone done = sender.end();
  ASSERT_TRUE(sender.result());
  EXPECT_EQ(done.stats.resumedBytes, 3 * MiB);
  EXPECT_EQ(done.stats.okBytes, 7 * MiB);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 7 MiB strings when they differ.
  EXPECT_TRUE(readFile(root + "/big.bin") == content);
  EXPECT_FALSE(exists(root + "/.big.bin.kvpart"));
}

// The length of a partial file does not tell that its bytes are wrong, so a resume is offered here
// too. The digest at the file's end finds it out. The first ack then counts the file neither as ok
// nor as failed but lists it in retry, and the second attempt starts at 0.
TEST(ReceiverResume, ACorruptPartialIsSentAgainWholeInTheSameBatch) {
  TempDir base;
  const std::string root = base / "target";
  const std::string content = randomBytes(7 * MiB, 2);
  plant(root + "/.big.bin.kvpart", randomBytes(3 * MiB, 3));
  ScriptedSender sender(configFor(root));
  sender.begin();
  EXPECT_EQ(sender.batch(oneFile("big.bin", content)).resume.at(0), 3 * MiB);
  sender.file(0, content, 3 * MiB);
  BatchAckMsg first = sender.batchEnd();
  EXPECT_EQ(first.ok, 0);
  EXPECT_EQ(first.failed, 0);
  EXPECT_EQ(first.retry, std::vector<std::int64_t>{0});
  sender.file(0, content);
  BatchAckMsg second = sender.batchEnd();
  EXPECT_EQ(second.ok, 1);
  EXPECT_TRUE(second.retry.empty());
  SyncDone done = sender.end();
  ASSERT_TRUE(sender.result());
  EXPECT_EQ(done.stats.resumedBytes, 0);
  EXPECT_TRUE(readFile(root + "/big.bin") == content);
}

// Data starts where the Receiver checked a partial file, or at 0: any other
// offset would write beside what was verified. It ends the conversation
// before anything is written, and the target file stays as it was.
TEST(ReceiverResume, RefusesAnOffsetItDidNotAskFor) {
  const std::string content = randomBytes(7 * MiB, 8);
  const std::string partial = content.substr(0, 3 * MiB);
  struct Case {
    const char* what;
    bool hasPartial;
    bool retryFirst;  // the file fails its digest once and is asked for again
    std::int64_t offset;
  } cases[] = {
      {"another offset", true, false, 2 * MiB},
      {"beyond the partial file", true, false, 4 * MiB},
      {"negative", true, false, -1},
      {"a file never resumed", false, false, 3 * MiB},
      {"the asked offset once more after a retry", true, true, 3 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    const std::string root = base / "target";
    plant(root + "/big.bin", "old");
    if (c.hasPartial) plant(root + "/.big.bin.kvpart", partial);
    ScriptedSender sender(configFor(root));
    sender.begin();
    NeedMsg need = sender.batch(oneFile("big.bin", content));
    EXPECT_EQ(need.ids, std::vector<std::int64_t>{0});
    EXPECT_EQ(need.resume.contains(0), c.hasPartial);
    if (c.retryFirst) {
      // The Receiver now has 3 MiB of seed 8 followed by 4 MiB of seed 9, which fits neither
      // digest. That uses up the resume offer: the retry has to start at 0, and the offset of 3
      // MiB, right the first time, is refused below.
      sender.file(0, randomBytes(7 * MiB, 9), 3 * MiB);
      EXPECT_EQ(sender.batchEnd().retry, std::vector<std::int64_t>{0});
    }
    sender.send(kFrameFile, FileMsg{0, c.offset});
    sender.raw(kFrameData, std::string_view(content).substr(0, kMaxBlock));
    auto result = sender.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Proto);
    EXPECT_EQ(result.error().text(), errProto("unerwartete Datei", "unexpected file").text());
    EXPECT_EQ(readFile(root + "/big.bin"), "old");
    // A partial file that was not used yet outlives the refusal byte for byte. After a retry it is
    // gone, discarded with the failed attempt, and where there was none, none may appear.
    if (c.hasPartial && !c.retryFirst) {
      EXPECT_TRUE(readFile(root + "/.big.bin.kvpart") == partial);
    } else {
      EXPECT_FALSE(exists(root + "/.big.bin.kvpart"));
    }
  }
}

// A shorter target file that is the start of the new version (a grown log)
// is not sent again; one that only looks like it is found out by the digest
// and sent whole in the same batch. A file of the same size was changed in
// place: it is sent whole at once, keeping its one retry.
TEST(ReceiverReuse, TakesAShorterTargetFileAsTheStartOfItsNewVersion) {
  // The new version is 6 MiB. Targets of 5 MiB and 2 MiB are shorter and are taken as its start;
  // MiB - 1 bytes are too few to bother, and 6 MiB or one byte more cannot be a shorter start.
  const std::string content = randomBytes(6 * MiB, 4);
  struct Case {
    const char* what;
    std::string target;
    std::int64_t resume;   // expected offset; 0: none
    bool matches;
  } cases[] = {
      {"appended", content.substr(0, 5 * MiB), 5 * MiB, true},
      {"time only", content, 0, true},
      {"same size, other content", randomBytes(6 * MiB, 5), 0, true},
      {"other start", randomBytes(2 * MiB, 6), 2 * MiB, false},
      {"small", content.substr(0, MiB - 1), 0, true},
      {"longer", content + "x", 0, true},
  };
  for (DigestKind kind : {DigestKind::Sha256, DigestKind::Xxh3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, kind == DigestKind::Xxh3 ? "xxh3" : "sha256"));
      TempDir base;
      const std::string root = base / "target";
      plant(root + "/log", c.target);
      ReceiverConfig config = configFor(root);
      config.digest = kind;
      ScriptedSender sender(std::move(config));
      sender.begin();
      NeedMsg need = sender.batch(oneFile("log", content));
      // Wanted in the "time only" case as well, although the content is equal: without checksums
      // the Receiver goes by size and time.
      EXPECT_EQ(need.ids, std::vector<std::int64_t>{0});
      if (c.resume == 0) {
        EXPECT_TRUE(need.resume.empty());
      } else {
        EXPECT_EQ(need.resume, (std::map<std::int64_t, std::int64_t>{{0, c.resume}}));
      }
      sender.file(0, content, c.resume);
      BatchAckMsg ack = sender.batchEnd(c.matches);
      if (!c.matches) {
        EXPECT_EQ(ack.retry, std::vector<std::int64_t>{0});
        sender.file(0, content);
        ack = sender.batchEnd();
      }
      EXPECT_EQ(ack.ok, 1);
      EXPECT_TRUE(ack.retry.empty());
      SyncDone done = sender.end();
      ASSERT_TRUE(sender.result());
      // A prefix counts as resumed if it passed the digest: 5 MiB for "appended", but 0 for "other
      // start" in spite of the 2 MiB offered.
      EXPECT_EQ(done.stats.resumedBytes, c.matches ? c.resume : 0);
      EXPECT_TRUE(readFile(root + "/log") == content);
      EXPECT_EQ(mtimeOf(root + "/log"), kBaseTime);
      EXPECT_FALSE(exists(root + "/.log.kvpart"));
    }
  }
}

TEST(ReceiverReuse, NotForASenderThatMayNotReadTheTargetNorWhereTheChecksumRuledItOut) {
  const std::string content = randomBytes(2 * MiB, 7);
  for (bool checksum : {false, true}) {
    TempDir base;
    const std::string root = base / "target";
    plant(root + "/f", checksum ? randomBytes(2 * MiB, 8) : content.substr(0, MiB));
    ReceiverConfig config = configFor(root, recvOpts([&](RecvOpts& o) { o.checksum = checksum; }));
    // Off in the round without checksums, where the target is a true start of the content, and on
    // in the other, where the digest in the entry rules the target out.
    config.reuseTarget = checksum;
    ScriptedSender sender(std::move(config));
    sender.begin();
    BatchMsg batch = oneFile("f", content);
    if (checksum) batch.dirs[0].entries[0].hash = digestOf(content);
    EXPECT_TRUE(sender.batch(batch).resume.empty());
    sender.file(0, content);
    EXPECT_EQ(sender.batchEnd().ok, 1);
    sender.end();
    ASSERT_TRUE(sender.result());
    EXPECT_TRUE(readFile(root + "/f") == content);
  }
}

// One retry is all the file gets: the first mismatch puts it in retry, the second in failed. It is
// then left out with a note and without a partial file, while the conversation itself still ends
// well.
TEST(ReceiverVerify, ASecondMismatchFailsTheFile) {
  TempDir base;
  const std::string root = base / "target";
  ScriptedSender sender(configFor(root));
  sender.begin();
  EXPECT_EQ(sender.batch(oneFile("f", "12345")).ids.size(), 1u);
  sender.file(0, "12345", 0, kBaseTime, std::string("changed"));
  EXPECT_EQ(sender.batchEnd().retry, std::vector<std::int64_t>{0});
  sender.file(0, "12345", 0, kBaseTime, std::string("changed"));
  BatchAckMsg ack = sender.batchEnd();
  EXPECT_EQ(ack.failed, 1);
  EXPECT_TRUE(ack.retry.empty());
  EXPECT_EQ(sender.end().stats.failed, 1);
  ASSERT_TRUE(sender.result());
  EXPECT_FALSE(exists(root + "/f"));
  EXPECT_FALSE(exists(root + "/.f.kvpart"));
  EXPECT_NE(sender.notesText().find("e f: Prüfsumme stimmt nicht überein"), std::string::npos);
}

TEST(ReceiverData, TakesCompressedAndPlainBlocks) {
  TempDir base;
  const std::string root = base / "target";
  // Grown to at least kMaxBlock + 1000 bytes, so that it takes two blocks: the first kMaxBlock
  // bytes go packed, the rest plain. Both kinds of frame may follow one another within a file, and
  // the size and digest at its end refer to the unpacked bytes.
  std::string text;
  while (text.size() < kMaxBlock + 1000) text += "Kovanta moves folders between servers. ";
  ScriptedSender sender(configFor(root));
  sender.begin();
  EXPECT_EQ(sender.batch(oneFile("notes.txt", text)).ids.size(), 1u);
  sender.send(kFrameFile, FileMsg{0, 0});
  BlockCompressor compressor;
  const std::string packed(compressor.compress(std::string_view(text).substr(0, kMaxBlock)));
  sender.raw(kFrameDataDeflate, packed);
  sender.raw(kFrameData, std::string_view(text).substr(kMaxBlock));
  sender.send(kFrameFileEnd, FileEndMsg{0, static_cast<std::int64_t>(text.size()), kBaseTime, digestOf(text)});
  EXPECT_EQ(sender.batchEnd().ok, 1);
  sender.end();
  ASSERT_TRUE(sender.result());
  EXPECT_TRUE(readFile(root + "/notes.txt") == text);
}

// 3 MiB cannot fit on a tmpfs of 2 MiB. Unlike a digest mismatch, which costs one file, a full
// disk ends the whole run.
TEST(ReceiverDiskFull, EndsTheSynchronisationAndLeavesNoSmallPartial) {
  TempDir base;
  TmpfsMount small(base / "small", "size=2m");
  ASSERT_TRUE(small.mounted());
  ReceiverConfig config = configFor(base / "small/target");
  config.isAgent = true;
  ScriptedSender sender(std::move(config));
  sender.begin();
  const std::string content = randomBytes(3 * MiB, 4);
  EXPECT_EQ(sender.batch(oneFile("big", content)).ids.size(), 1u);
  sender.file(0, content);
  // Sent by hand, because the answer is an 'E' frame with the error and not the BatchAckMsg that
  // batchEnd() returns.
  sender.send(kFrameBatchEnd, BatchEndMsg{true});
  auto [type, payload] = sender.next();
  EXPECT_EQ(type, 'E');
  const std::string expected = "Am Ziel ist kein Speicherplatz mehr frei (beim Schreiben von big)";
  EXPECT_EQ(decode<ErrMsg>(payload)->msg, expected);
  auto result = sender.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Reported);
  EXPECT_TRUE(result.error().text().starts_with("Am Ziel ist kein Speicherplatz mehr frei (beim Schreiben von "));
  EXPECT_FALSE(exists(base / "small/target/.big.kvpart"));
  EXPECT_FALSE(exists(base / "small/target/big"));
}

// The disk fills up while the target file is copied into the partial file
// as its resumed prefix: fatal as any full disk, and the target file, which
// was only read, is still whole.
TEST(ReceiverDiskFull, WhileReusingTheTargetFileLeavesItWhole) {
  TempDir base;
  TmpfsMount small(base / "small", "size=2m");
  ASSERT_TRUE(small.mounted());
  // The target holds the first 1.25 MiB of 2.5 MiB. On the 2 MiB tmpfs that leaves at most 0.75
  // MiB, so the copy of the 1.25 MiB prefix runs out of room before received data could be added.
  const std::string content = randomBytes(5 * MiB / 2, 9);
  const std::string old = content.substr(0, 5 * MiB / 4);
  plant(base / "small/target/log", old);
  ReceiverConfig config = configFor(base / "small/target");
  config.isAgent = true;
  ScriptedSender sender(std::move(config));
  sender.begin();
  EXPECT_EQ(sender.batch(oneFile("log", content)).resume.at(0), 5 * MiB / 4);
  sender.file(0, content, 5 * MiB / 4);
  sender.send(kFrameBatchEnd, BatchEndMsg{true});
  auto [type, payload] = sender.next();
  EXPECT_EQ(type, 'E');
  EXPECT_EQ(decode<ErrMsg>(payload)->msg, "Am Ziel ist kein Speicherplatz mehr frei (beim Schreiben von log)");
  ASSERT_FALSE(sender.result());
  EXPECT_FALSE(exists(base / "small/target/.log.kvpart"));
  EXPECT_TRUE(readFile(base / "small/target/log") == old);
}

// What arrived before the cut is kept from a certain length on, and a kept partial file is what a
// later run can continue, as in the ReceiverResume tests.
TEST(ReceiverCut, KeepsAPartialFileOfAtLeastOneMiB) {
  struct Case {
    std::int64_t sent;
    bool kept;
  };
  for (const Case c : {Case{2 * MiB, true}, Case{kMaxBlock, false}}) {
    SCOPED_TRACE(c.sent);
    TempDir base;
    const std::string root = base / "target";
    const std::string content = randomBytes(5 * MiB, 5);
    ScriptedSender sender(configFor(root));
    sender.begin();
    EXPECT_EQ(sender.batch(oneFile("big", content)).ids.size(), 1u);
    sender.send(kFrameFile, FileMsg{0, 0});
    // 2 MiB go out as several blocks, the other case as a single one. No file end follows, so the
    // file is still open when hangUp() cuts the connection.
    for (std::int64_t at = 0; at < c.sent; at += kMaxBlock)
      sender.raw(kFrameData, std::string_view(content).substr(static_cast<std::size_t>(at), kMaxBlock));
    sender.hangUp();
    auto result = sender.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::ConnLost);
    ASSERT_EQ(exists(root + "/.big.kvpart"), c.kept);
    if (c.kept) {
      EXPECT_TRUE(readFile(root + "/.big.kvpart") == content.substr(0, static_cast<std::size_t>(c.sent)));
    }
    EXPECT_FALSE(exists(root + "/big"));
  }
}

}  // namespace
}  // namespace kv
