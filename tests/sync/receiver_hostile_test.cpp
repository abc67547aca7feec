// A hostile Sender against the Receiver: names, paths and links meant to
// reach outside the target root, and frames out of order. Each attempt is
// refused, and the folder around the target is byte for byte unchanged.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "scripted_sender.hpp"
#include "sync/block_compressor.hpp"

namespace kv {
namespace {

using namespace kv::test;

// Writes a name as a zero byte followed by two hex digits per byte: ".." becomes the zero byte and
// 2e2e. The Receiver's notes show the decoded name, so the rules for names have to hold after
// decoding. The unsigned char keeps bytes from 0x80 up from being formatted as negative numbers.
std::string hexWire(std::string_view name) {
  std::string out(1, '\0');
  for (unsigned char c : name) out += fmt::format("{:02x}", c);
  return out;
}

// Copied into a string of its own, so that the result does not depend on the local compressor.
std::string deflateRaw(std::string_view data) {
  BlockCompressor compressor;
  return std::string(compressor.compress(data));
}

// With both error and note empty, an attack is judged by a run that ends well and by unchanged
// surroundings.
struct Attack {
  std::string label;
  // Runs the conversation after SyncBegin; `outside` is an absolute folder
  // next to the target that must not change.
  std::function<void(ScriptedSender&, const std::string& outside)> script;
  std::string error;  // the error the run ends with; empty: it ends well
  std::string note;   // expected among the Receiver's notes
};

// A batch, then (if anything was wanted) every wanted file with content "x"
// and the batch end.
void plainBatch(ScriptedSender& sender, const BatchMsg& batch) {
  NeedMsg need = sender.batch(batch);
  // A batch of which nothing is wanted is finished with the NeedMsg; a batch end belongs to
  // batches with wanted files.
  if (!need.ids.empty()) {
    for (auto id : need.ids) sender.file(id, "x");
    sender.batchEnd();
  }
}

// plainBatch, then the end of the conversation.
void plainRun(ScriptedSender& sender, const BatchMsg& batch) {
  plainBatch(sender, batch);
  sender.end();
}

const std::vector<Attack>& attacks() {
  static const std::vector<Attack> list = {
      {"two dots as a folder name",
       [](auto& s, auto&) { plainRun(s, batchOf({dirRec({".."}, {fileEntry("f", "x")})})); }, "",
       "e Ordner abgelehnt: unzulässiger Name \"..\""},
      {"two dots as an entry name",
       [](auto& s, auto&) {
         plainRun(s, batchOf({dirRec({}, {fileEntry("..", "x"), dirEntry("..")})}));
       },
       "", "e Eintrag in (Quellordner) abgelehnt: unzulässiger Name \"..\""},
      {"hex name that decodes to two dots",
       [](auto& s, auto&) { plainRun(s, batchOf({dirRec({hexWire("..")}, {fileEntry("f", "x")})})); }, "",
       "e Ordner abgelehnt: unzulässiger Name \"..\""},
      {"hex name with a slash",
       [](auto& s, auto&) {
         plainRun(s, batchOf({dirRec({}, {fileEntry(hexWire("../../outside/f"), "x")}),
                              dirRec({hexWire("../outside")}, {fileEntry("g", "x")})}));
       },
       "", "unzulässiger Name \"../../outside/f\""},
      {"plain name with a slash",
       [](auto& s, auto&) { plainRun(s, batchOf({dirRec({}, {fileEntry("../outside/f", "x")})})); }, "",
       "unzulässiger Name \"../outside/f\""},
      {"absolute link used as a folder",
       [](auto& s, auto& outside) {
         // The later entry "x" turns the link into a real folder, so "planted" lands inside the
         // target. The time of 1 and the mode 0777 are there to show: applied through the link,
         // they would change the outside folder, which has mode 0755.
         plainRun(s, batchOf({dirRec({}, {linkEntry("x", outside), dirEntry("x")}),
                              dirRec({"x"}, {fileEntry("planted", "x")}, DirMeta{1, 0777, 0, 0})}));
       },
       "", "i Am Ziel durch Ordner ersetzt: x"},
      {"link followed by a folder below it",
       [](auto& s, auto& outside) {
         // No entry replaces the link this time. The outside folder does have a "y", so a Receiver
         // that followed the link would find x/y already there and write into it.
         plainRun(s, batchOf({dirRec({}, {linkEntry("x", outside)}),
                              dirRec({"x", "y"}, {fileEntry("planted", "x")}, DirMeta{1, 0777, 0, 0})}));
       },
       "", "e Ordner x/y kann nicht angelegt werden: "},
      {"link in the place of a partial file",
       [](auto& s, auto& outside) {
         // The link bears the very name that the partial file of "victim" gets. Opened through the
         // link, it would overwrite the outside file.
         plainRun(s,
                  batchOf({dirRec({}, {fileEntry("victim", "x"), linkEntry(".victim.kvpart", outside + "/victim")})}));
       },
       "", ""},
      {"folder replaced by a link after its files were planned",
       [](auto& s, auto& outside) {
         // The second record for the root turns "a" into a link when a/victim is already planned
         // under number 0. The path has to be judged again when the data arrives, and the file
         // then fails alone.
         NeedMsg need = s.batch(
             batchOf({dirRec({}, {dirEntry("a")}), dirRec({"a"}, {fileEntry("victim", "x")}, DirMeta{1, 0777, 0, 0}),
                      dirRec({}, {linkEntry("a", outside)}, std::nullopt)}));
         EXPECT_EQ(need.ids, std::vector<std::int64_t>{0});
         s.file(0, "x");
         EXPECT_EQ(s.batchEnd().failed, 1);
         s.end();
       },
       "", "e a/victim: "},
      {"folder metadata applied after the folder became a link",
       [](auto& s, auto& outside) {
         // Mode and time of "a" come with the first batch, the link in its place with the second.
         // Metadata still due for the folder must not go through the link.
         plainBatch(s, batchOf({dirRec({}, {dirEntry("a")}), dirRec({"a"}, {}, DirMeta{1, 0777, 0, 0})}));
         plainRun(s, batchOf({dirRec({}, {linkEntry("a", outside)}, std::nullopt)}));
       },
       "", ""},
      {"file number out of range",
       [](auto& s, auto&) {
         EXPECT_EQ(s.batch(batchOf({dirRec({}, {fileEntry("f", "x")})})).ids.size(), 1u);
         s.file(99, "x");
       },
       "Protokollfehler: unerwartete Datei", ""},
      {"data without a file",
       [](auto& s, auto&) {
         EXPECT_EQ(s.batch(batchOf({dirRec({}, {fileEntry("f", "x")})})).ids.size(), 1u);
         s.raw(kFrameData, "x");
       },
       "Protokollfehler: Daten ohne Datei", ""},
      {"a second file while one is open",
       [](auto& s, auto&) {
         EXPECT_EQ(s.batch(batchOf({dirRec({}, {fileEntry("f", "x"), fileEntry("g", "y")})})).ids.size(), 2u);
         s.send(kFrameFile, FileMsg{0, 0});
         s.send(kFrameFile, FileMsg{1, 0});
       },
       "Protokollfehler: unerwartete Datei", ""},
      {"end of another file",
       [](auto& s, auto&) {
         EXPECT_EQ(s.batch(batchOf({dirRec({}, {fileEntry("f", "x"), fileEntry("g", "y")})})).ids.size(), 2u);
         s.send(kFrameFile, FileMsg{0, 0});
         // Size and digest fit the entry of "g", so the number is what is wrong: file 0 is open.
         s.send(kFrameFileEnd, FileEndMsg{1, 1, 0, digestOf("y")});
       },
       "Protokollfehler: unerwartetes Dateiende", ""},
      {"compressed block inflating beyond 512 KiB",
       [](auto& s, auto&) {
         // The entry announces 600000 bytes, more than the block unpacks to, so the limit per
         // block is what stops it and not the file size.
         EXPECT_EQ(s.batch(batchOf({dirRec({}, {fileEntry("f", std::string(600000, 'a'))})})).ids.size(), 1u);
         s.send(kFrameFile, FileMsg{0, 0});
         s.raw(kFrameDataDeflate, deflateRaw(std::string(kMaxBlock + 1, 'a')));
       },
       "Protokollfehler: komprimierter Block defekt", ""},
      {"compressed block that is garbage",
       [](auto& s, auto&) {
         EXPECT_EQ(s.batch(batchOf({dirRec({}, {fileEntry("f", "x")})})).ids.size(), 1u);
         s.send(kFrameFile, FileMsg{0, 0});
         // 13 bytes: four of 0xff, the eight of " garbage" and the zero that ends the literal.
         s.raw(kFrameDataDeflate, std::string("\xff\xff\xff\xff garbage", 13));
       },
       "Protokollfehler: komprimierter Block defekt", ""},
      {"frame of the wrong kind", [](auto& s, auto&) { s.send(kFrameBatchEnd, BatchEndMsg{true}); },
       "Protokollfehler: unerwarteter Frame 'b'", ""},
  };
  return list;
}

TEST(ReceiverHostileSender, NothingOutsideTheTargetChanges) {
  for (const auto& attack : attacks()) {
    SCOPED_TRACE(attack.label);
    TempDir base;
    const std::string outside = base / "outside";
    plant(outside + "/victim", "original");
    plant(outside + "/y/keep", "original");
    // Set explicitly, so that the mode does not depend on the umask and differs from the 0777 some
    // attacks carry.
    ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
    const std::int64_t outsideTime = mtimeOf(outside);
    const std::string before = surroundings(base.path(), "target");

    ScriptedSender sender(configFor(base / "target"));
    sender.begin();
    attack.script(sender, outside);
    auto result = sender.result();
    if (attack.error.empty()) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), attack.error);
    }
    if (!attack.note.empty()) {
      EXPECT_NE(sender.notesText().find(attack.note), std::string::npos) << sender.notesText();
    }
    EXPECT_EQ(surroundings(base.path(), "target"), before);
    EXPECT_EQ(mtimeOf(outside), outsideTime);
    // Where file "f" would land if the folder name ".." were followed from the target.
    EXPECT_FALSE(exists(base / "f"));
  }
}

// Inside an agent the Receiver tells the Sender, then reads on until the
// Sender waits for an answer, so that the Sender is never stuck writing.
TEST(ReceiverHostileSender, AgentReportsTheErrorAndDrains) {
  // The first data frame, sent without a file, is the error. As an agent the Receiver does not
  // break off there: it reads and drops the next frame and answers the batch end, where the Sender
  // waits, with an 'E' frame. Its own result then has the kind Reported, as the error has been
  // told already.
  TempDir base;
  ReceiverConfig config = configFor(base / "target");
  config.isAgent = true;
  ScriptedSender sender(std::move(config));
  sender.begin();
  EXPECT_EQ(sender.batch(batchOf({dirRec({}, {fileEntry("f", "x")})})).ids.size(), 1u);
  sender.raw(kFrameData, "x");
  sender.raw(kFrameData, "more data the Receiver drops");
  sender.send(kFrameBatchEnd, BatchEndMsg{true});
  auto [type, payload] = sender.next();
  EXPECT_EQ(type, 'E');
  EXPECT_EQ(decode<ErrMsg>(payload)->msg, "Protokollfehler: Daten ohne Datei");
  auto result = sender.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Reported);
  EXPECT_EQ(result.error().text(), "Protokollfehler: Daten ohne Datei");
}

}  // namespace
}  // namespace kv
