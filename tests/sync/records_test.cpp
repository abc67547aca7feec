/*
 * Checks the record types of the sync protocol in both directions: the exact JSON text they encode
 * to, and how decoding treats valid, tolerated, damaged and random input. One table of records
 * with their expected text drives the exact comparisons and also supplies the seed inputs for the
 * mutation test. A fully populated batch is shared by the table, the field comparison and the
 * truncation test, so a change to it must be carried into its expected text. The closing tests
 * cover file extensions with their compressibility, and progress figures read while another thread
 * updates them.
 */
#include "sync/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "core/channel.hpp"
#include "core/lang.hpp"
#include "fuzz/records_check.hpp"

namespace kv {
namespace {

// Type-erased table row: the two callables hide the record type, so rows for different records fit
// in one vector and one loop can check them.
struct Golden {
  std::string label;
  std::function<std::string()> encode;
  std::function<std::string(std::string_view)> reencode;  // decode the bytes, encode again
  std::string expected;
};

template <class T>
Golden golden(std::string label, T record, std::string expected) {
  // The record is captured by copy, so the row stays valid after the caller's temporary is gone.
  return {std::move(label), [record] { return json::encode(record); },
          [](std::string_view payload) {
            auto decoded = decode<T>(payload);
            // A refused payload becomes an "error: " text rather than a crash, so the comparison
            // with the expected JSON fails and shows the reason.
            return decoded ? json::encode(*decoded) : "error: " + decoded.error().text();
          },
          std::move(expected) + "\n"};
}

// The "<", "&" and ">" in the first message must reach the wire unescaped, as kLogsJson spells
// out.
std::vector<LogItem> someLogs() { return {{"w", "Zugriff verweigert: <a&b>"}, {"i", "ok"}}; }

Entry makeEntry(std::string name, EntryKind kind, std::int64_t size, std::int64_t mtime, std::uint32_t mode) {
  Entry e;
  e.name = std::move(name);
  e.kind = kind;
  e.size = size;
  e.mtime = mtime;
  e.mode = mode;
  return e;
}

// Sets optional fields on some entries and leaves them at their defaults on others, so one record
// shows both the written and the omitted form. The expected text in goldens() and the file count
// in DecodedBatchKeepsEveryField depend on these values.
BatchMsg fullBatch() {
  BatchMsg batch;
  DirRec root;
  // Modes are octal here but decimal on the wire: 01755 is 512 + 448 + 40 + 5 = 1005, and likewise
  // 0644 becomes 420 and 02775 becomes 1533. The zero owner and group still appear as "u":0 and
  // "g":0, unlike the unset ones of an entry.
  root.meta = DirMeta{1700000000123456789, 01755, 0, 0};
  Entry file = makeEntry("index.php", EntryKind::File, 5120, 1700000000000000000, 0644);
  file.uid = 33;
  file.gid = 1000;
  file.hash = "0123456789abcdef0123456789abcdef";
  Entry link = makeEntry(std::string("\0" "66ff", 5), EntryKind::Link, 0, 0, 0);
  link.target = "../shared/x";
  link.linkDir = true;
  // The directory's time of -1 must be written, since just zero counts as absent. The all-zero
  // leer.txt shrinks to its name and kind.
  root.entries = {file, link, makeEntry("Übersicht", EntryKind::Dir, 0, -1, 02775),
                  makeEntry("leer.txt", EntryKind::File, 0, 0, 0)};
  root.more = true;
  root.err = "Zugriff verweigert";
  // Has neither metadata nor entries: "m" is then left out, while "e" is still written as an empty
  // list.
  DirRec sub;
  sub.path = {"www", "Übersicht"};
  batch.dirs = {root, sub};
  // Listed out of order on purpose for the expected text: the map sorts its keys as numbers, so 33
  // precedes 1000, where sorting as text would put "1000" first.
  batch.users = {{1000, "anna"}, {33, "www-data"}};
  batch.groups = {{0, "root"}};
  batch.logs = someLogs();
  return batch;
}

// A default directory record has an empty path. Compared with the empty batch it separates
// "dirs":null from a list holding one empty directory.
BatchMsg rootOnlyBatch() {
  BatchMsg batch;
  batch.dirs.emplace_back();
  return batch;
}

// Wire form of someLogs(); the two must change together.
const char* const kLogsJson = R"("logs":[{"l":"w","m":"Zugriff verweigert: <a&b>"},{"l":"i","m":"ok"}])";

std::vector<Golden> goldens() {
  // Distinct consecutive values make two swapped counters visible in the text. The counters after
  // these, changed and keptExcluded, stay zero and are therefore missing from the output, whereas
  // the listed ones are written even when zero.
  SenderStats sent{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ReceiverStats received{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // A std::string rather than the pointer, because two raw character pointers cannot be joined
  // with "+".
  std::string logs = kLogsJson;
  // The rows fix which fields vanish at their default. For example, a FileMsg with offset 0 is
  // just {"id":0}, while BatchEndMsg writes "final":false and SyncReady writes "free":0. Key order
  // counts too, since whole strings are compared. The root_file value 18446744073709551615 is the
  // largest unsigned 64-bit number and would not survive a detour through a signed or
  // floating-point type.
  return {
      golden("SyncBegin empty", SyncBegin{}, R"({"os":""})"),
      golden("SyncBegin full",
             SyncBegin{true, "windows", true, {"*.log", "*.kvpart"}, {"pagefile.sys"}, true, 12, 34567},
             R"({"single":true,"os":"windows","ci":true,"excludes":["*.log","*.kvpart"],)"
             R"("anchored":["pagefile.sys"],"have_totals":true,"total_files":12,"total_bytes":34567})"),
      golden("SyncBegin with time grain and features",
             SyncBegin{false, "posix", false, {}, {}, false, 0, 0, 1, {"withdraw"}},
             R"({"os":"posix","time_grain":1,"features":["withdraw"]})"),
      golden("SyncReady", SyncReady{"/srv/www", -1}, R"({"dst":"/srv/www","free":-1})"),
      golden("SyncReady with features", SyncReady{"/srv/www", 5, {"withdraw"}},
             R"({"dst":"/srv/www","free":5,"features":["withdraw"]})"),
      golden("SyncReady zero", SyncReady{"", 0}, R"({"dst":"","free":0})"),
      golden("SyncReady of a mirroring Receiver",
             SyncReady{"/srv/www", 5, {}, "0123456789abcdef0123456789abcdef", 2049, 18446744073709551615u},
             R"({"dst":"/srv/www","free":5,"system":"0123456789abcdef0123456789abcdef","root_volume":2049,)"
             R"("root_file":18446744073709551615})"),
      golden("BatchMsg empty", BatchMsg{}, R"({"dirs":null})"),
      golden("BatchMsg root only", rootOnlyBatch(), R"({"dirs":[{"p":[],"e":[]}]})"),
      golden("BatchMsg full", fullBatch(),
             R"({"dirs":[{"p":[],"m":{"t":1700000000123456789,"m":1005,"u":0,"g":0},"e":[)"
             R"({"n":"index.php","k":"f","s":5120,"t":1700000000000000000,"m":420,"u":33,"g":1000,)"
             R"("h":"0123456789abcdef0123456789abcdef"},)"
             R"({"n":"\u000066ff","k":"l","l":"../shared/x","ld":true},)"
             R"({"n":"Übersicht","k":"d","t":-1,"m":1533},)"
             R"({"n":"leer.txt","k":"f"}],"more":true,"err":"Zugriff verweigert"},)"
             R"({"p":["www","Übersicht"],"e":[]}],)"
             R"("users":{"33":"www-data","1000":"anna"},"groups":{"0":"root"},)" + logs + "}"),
      golden("NeedMsg empty", NeedMsg{}, R"({"ids":[]})"),
      golden("NeedMsg full", NeedMsg{{0, 2, 10}, {{10, 5}, {2, 4194304}}, someLogs()},
             R"({"ids":[0,2,10],"resume":{"2":4194304,"10":5},)" + logs + "}"),
      golden("FileMsg", FileMsg{0, 0}, R"({"id":0})"),
      golden("FileMsg resumed", FileMsg{7, 4194304}, R"({"id":7,"off":4194304})"),
      golden("FileEndMsg", FileEndMsg{}, R"({"id":0,"size":0,"mtime":0,"hash":""})"),
      golden("FileEndMsg full", FileEndMsg{3, 10485760, 1700000000000000001, "ba7816bf8f01cfea414140de5dae2223"},
             R"({"id":3,"size":10485760,"mtime":1700000000000000001,"hash":"ba7816bf8f01cfea414140de5dae2223"})"),
      golden("FileErrMsg", FileErrMsg{4, "Zugriff verweigert"}, R"({"id":4,"msg":"Zugriff verweigert"})"),
      golden("FileErrMsg changed, sent again", FileErrMsg{4, "während der Übertragung geändert", true, true},
             R"({"id":4,"msg":"während der Übertragung geändert","changed":true,"again":true})"),
      golden("BatchEndMsg false", BatchEndMsg{false}, R"({"final":false})"),
      golden("BatchEndMsg true", BatchEndMsg{true}, R"({"final":true})"),
      golden("BatchAckMsg empty", BatchAckMsg{}, R"({"ok":0,"bytes":0,"failed":0})"),
      golden("BatchAckMsg full", BatchAckMsg{2, 300, 1, {5, 1}, someLogs()},
             R"({"ok":2,"bytes":300,"failed":1,"retry":[5,1],)" + logs + "}"),
      golden("SyncEnd", SyncEnd{sent, {}},
             R"({"stats":{"sent_files":1,"sent_bytes":2,"wire_bytes":3,"uptodate_files":4,"uptodate_bytes":5,)"
             R"("failed":6,"would_files":7,"would_bytes":8,"excluded":9,"unreadable":10,"renamed":11,)"
             R"("links_skipped":12,"specials":13,"junctions":14,"dirs":15}})"),
      golden("SyncEnd with a changed file", SyncEnd{SenderStats{.changed = 2}, {}},
             R"({"stats":{"sent_files":0,"sent_bytes":0,"wire_bytes":0,"uptodate_files":0,"uptodate_bytes":0,)"
             R"("failed":0,"would_files":0,"would_bytes":0,"excluded":0,"unreadable":0,"renamed":0,)"
             R"("links_skipped":0,"specials":0,"junctions":0,"dirs":0,"changed":2}})"),
      golden("SyncEnd empty with logs", SyncEnd{{}, someLogs()},
             R"({"stats":{"sent_files":0,"sent_bytes":0,"wire_bytes":0,"uptodate_files":0,"uptodate_bytes":0,)"
             R"("failed":0,"would_files":0,"would_bytes":0,"excluded":0,"unreadable":0,"renamed":0,)"
             R"("links_skipped":0,"specials":0,"junctions":0,"dirs":0},)" + logs + "}"),
      golden("SyncDone", SyncDone{received, {}},
             R"({"stats":{"ok_files":1,"ok_bytes":2,"skipped_files":3,"skipped_bytes":4,"kept_newer":5,)"
             R"("failed":6,"dirs_created":7,"links":8,"deleted":9,"would_files":10,"would_bytes":11,)"
             R"("resumed_bytes":12}})"),
      golden("SyncDone with kept excluded entries", SyncDone{ReceiverStats{.deleted = 1, .keptExcluded = 2}, {}},
             R"({"stats":{"ok_files":0,"ok_bytes":0,"skipped_files":0,"skipped_bytes":0,"kept_newer":0,)"
             R"("failed":0,"dirs_created":0,"links":0,"deleted":1,"would_files":0,"would_bytes":0,)"
             R"("resumed_bytes":0,"kept_excluded":2}})"),
      golden("LogItem", LogItem{"e", "\"quoted\"\tand\\"}, R"({"l":"e","m":"\"quoted\"\tand\\"})"),
  };
}

TEST(SyncRecords, GoldenJson) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.label);
    EXPECT_EQ(g.encode(), g.expected);
    // Starts from the expected text, not from the encoder's output, so a reader that drops or
    // alters a field is caught even when the writer is right.
    EXPECT_EQ(g.reencode(g.expected), g.expected);
  }
}

// Goes from record to text and back, the reverse of the golden check. A field that neither encoder
// nor decoder handles would leave the JSON comparison unchanged but differs here, provided
// fullBatch() sets it.
TEST(SyncRecords, DecodedBatchKeepsEveryField) {
  auto decoded = decode<BatchMsg>(json::encode(fullBatch()));
  ASSERT_TRUE(decoded.has_value());
  BatchMsg expected = fullBatch();
  EXPECT_EQ(decoded->dirs, expected.dirs);
  EXPECT_EQ(decoded->users, expected.users);
  EXPECT_EQ(decoded->groups, expected.groups);
  EXPECT_EQ(decoded->logs, expected.logs);
  // Counts index.php and leer.txt; the link and the directory are not files.
  EXPECT_EQ(fileCount(*decoded), 2);
}

TEST(SyncRecords, DecodingToleratesWhatPeersMaySend) {
  // Unknown keys, nulls for lists, white space, and integer map keys.
  auto need = decode<NeedMsg>(R"( { "ids" : null , "future" : {"x":[1,{"y":2}]}, "resume":{"3":17} } )");
  ASSERT_TRUE(need.has_value());
  // A null list decodes as an empty one, which BatchMsg relies on: it writes "dirs":null when it
  // has no directories.
  EXPECT_TRUE(need->ids.empty());
  EXPECT_EQ(need->resume, (std::map<std::int64_t, std::int64_t>{{3, 17}}));
}

// Owner names under keys that are no 32-bit numbers name nothing: they are
// skipped and the batch stays readable.
TEST(SyncRecords, MapKeysThatAreNoNumbersAreSkipped) {
  auto batch = decode<BatchMsg>(R"({"dirs":[],"users":{"0":"root","x":"evil","4294967296":"big","33":"www"}})");
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->users, (std::map<std::uint32_t, std::string>{{0, "root"}, {33, "www"}}));
  // The same rule holds for the 64-bit keys of the resume map: "x" is dropped and the entry for 0
  // survives.
  auto need = decode<NeedMsg>(R"({"ids":[0],"resume":{"x":1,"0":5}})");
  ASSERT_TRUE(need.has_value());
  EXPECT_EQ(need->resume, (std::map<std::int64_t, std::int64_t>{{0, 5}}));
}

TEST(SyncRecords, MalformedPayloadsAreProtocolErrors) {
  // The message compared below is the German one, so the language must be set before the error
  // text is read. It is reset at the end for the tests that follow.
  setLang("de");
  // Covers unclosed input, a string and a fraction in place of integers, text after the record,
  // and a number beyond 64 bits. Unlike a bad map key, a bad value refuses the whole payload.
  const std::vector<std::string> bad = {
      "{",
      R"({"ids":[1,2)",
      R"({"ids":["1"]})",
      R"({"resume":{"1":1.5}})",         // fraction where an integer belongs
      R"({"ids":[1]} trailing)",
      R"({"ids":[99999999999999999999]})",
  };
  for (const auto& payload : bad) {
    auto need = decode<NeedMsg>(payload);
    ASSERT_FALSE(need.has_value()) << payload;
    EXPECT_EQ(need.error().kind(), ErrorKind::Proto);
    EXPECT_EQ(need.error().text(), "Protokollfehler: Nachricht nicht lesbar") << payload;
  }
  // 4294967296 is 2^32, one more than the field can hold. As a key in the users map the same
  // number would merely be skipped.
  for (const std::string payload : {R"({"dirs":[{"e":[{"u":-1}]}]})", R"({"dirs":[{"m":{"m":4294967296}}]})"}) {
    EXPECT_FALSE(decode<BatchMsg>(payload).has_value()) << payload;  // unsigned 32-bit fields
  }
  // Deep nesting inside an ignored key must not exhaust the stack.
  std::string deep = R"({"x":)" + std::string(200000, '[');
  EXPECT_FALSE(decode<NeedMsg>(deep).has_value());
  setLang("");
}

TEST(SyncRecords, EveryTruncationOfABatchIsRefused) {
  const std::string payload = json::encode(fullBatch());
  // Without its final "}" and line feed, no prefix is a complete record.
  for (std::size_t length = 1; length + 1 < payload.size(); ++length) {
    auto decoded = decode<BatchMsg>(std::string_view(payload).substr(0, length));
    ASSERT_FALSE(decoded.has_value()) << length;
    ASSERT_EQ(decoded.error().kind(), ErrorKind::Proto);
  }
}

// Mutations of valid records: flipped, inserted, deleted and duplicated bytes.
TEST(SyncRecords, MutatedInputsNeverBreakTheDecoders) {
  std::vector<std::string> seeds;
  for (const auto& g : goldens()) seeds.push_back(g.expected);
  // A fixed seed keeps the inputs the same from run to run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  std::string alphabet = "{}[]\",:0123456789-.eEtrufalsn \\u";
  // Appended as a character list because a zero byte inside a plain literal would end the string
  // early.
  alphabet += {'\xff', '\0', '\x7f'};
  for (int round = 0; round < 4000; ++round) {
    std::string input = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 6);
    // The emptiness test guards the remainder by input.size() below: an erase or a resize to 0 can
    // use up the input before the edits run out.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      std::size_t at = rng() % input.size();
      switch (rng() % 5) {
        case 0: input[at] = static_cast<char>(rng()); break;
        case 1: input.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        // May ask for more bytes than remain; erase stops at the end of the string, as substr does
        // in the next case.
        case 2: input.erase(at, 1 + rng() % 8); break;
        case 3: input.insert(at, input.substr(rng() % input.size(), rng() % 16)); break;
        default: input.resize(at); break;
      }
    }
    // Each mutated input is tried behind every leading byte from 0 to 11, so it also meets checks
    // meant for other records than the one it came from. An empty result means success.
    for (unsigned char selector = 0; selector < 12; ++selector) {
      std::string failure = fuzz::checkInput(std::string(1, static_cast<char>(selector)) + input);
      ASSERT_EQ(failure, "") << "input: " << input;
    }
  }
}

TEST(SyncRecords, RandomBytesAsWireNames) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(rng() % 24, '\0');
    // About a quarter of the bytes are drawn from 0 to 0x2F, which makes control characters, dots
    // and slashes more frequent than in uniform noise.
    for (auto& b : bytes) b = static_cast<char>(rng() % 4 == 0 ? rng() % 0x30 : rng());
    ASSERT_EQ(fuzz::checkInput(std::string(1, 11) + bytes), "");
    // Repeats the check with a zero byte in front, the form the link name in fullBatch() has.
    ASSERT_EQ(fuzz::checkInput(std::string(1, 11) + std::string(1, '\0') + bytes), "");
  }
}

TEST(SyncRecords, CompressionSkipsCompressedFormats) {
  struct Case {
    std::string rel;
    std::string extension;
    bool incompressible;
  };
  // The extension starts at the last dot of the last path component and keeps its case, while the
  // compressibility lookup ignores case. So data.jpg.txt counts as .txt, the dot in dir.d is
  // ignored, and .bashrc is all extension.
  const std::vector<Case> cases = {
      {"photos/IMG_1.JPG", ".JPG", true},  {"a/b.tar.gz", ".gz", true},   {"font.woff2", ".woff2", true},
      {"x/archive.7Z", ".7Z", true},       {"doc.PDF", ".PDF", true},     {"index.php", ".php", false},
      {"dir.d/Makefile", "", false},       {".bashrc", ".bashrc", false}, {"data.jpg.txt", ".txt", false},
      {"noext", "", false},                {"trailing.", ".", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathExtension(c.rel), c.extension) << c.rel;
    EXPECT_EQ(incompressibleExtension(pathExtension(c.rel)), c.incompressible) << c.rel;
  }
}

TEST(SyncRecords, ProgressTextsAreSafeToReadWhileWritten) {
  ProgressCounters progress;
  progress.totals(10, 1000);
  EXPECT_TRUE(progress.figures().haveTotals);
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) {
      // Alternates between texts of very different length, so the string's storage has to change
      // while the other thread reads. A torn read would show up as a value that is neither of the
      // two.
      progress.current(i % 2 ? "a/short" : "b/a-much-longer-relative-path-that-needs-the-heap.bin");
      progress.fileDone(0);
    }
  });
  for (int i = 0; i < 5000; ++i) {
    std::string current = progress.figures().current;
    // Empty is allowed because the reader may run before the writer has set its first path.
    ASSERT_TRUE(current.empty() || current == "a/short" ||
                current == "b/a-much-longer-relative-path-that-needs-the-heap.bin");
  }
  // The final count is exact only once the writer has finished. It may exceed the announced total
  // of 10.
  writer.join();
  EXPECT_EQ(progress.figures().files, 5000);
}

}  // namespace
}  // namespace kv
