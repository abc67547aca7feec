// Records the seed corpus of the fuzz targets from real conversations: the
// real agent session, Sender and Receiver talk over in-memory pipes against
// the trees the targets use (trees.hpp), and every byte that crosses is kept.
// The controller's side of each agent conversation seeds the session target,
// the Sender's side of each transfer the Receiver target; both directions
// seed the frame reader, and one payload of every frame type the records.
// The names, filter and flags targets get small tables of typical input.
//
//   fuzz_record_seeds FOLDER   writes FOLDER/<target>/<seed> (tests/fuzz/corpus)
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/work.hpp"
#include "core/lang.hpp"
#include "core/version.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/records_check.hpp"
#include "fuzz/trees.hpp"
#include "sync/receiver.hpp"
#include "sync/sender.hpp"
#include "sys/stream.hpp"

namespace {

using namespace kv;
using namespace kv::fuzz;

// A stream that keeps a copy of everything written through it.
class RecordingStream final : public ByteStream {
 public:
  // Takes over the inner stream. Reads and close() pass straight through, so the copy holds one
  // direction only: what this end wrote.
  explicit RecordingStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> readSome(std::span<char> buf) override { return inner_->readSome(buf); }
  // The copy is taken before the bytes are passed on, so it also holds data whose write then
  // fails.
  Status writeAll(std::string_view data) override {
    {
      // The lock covers the append alone. Held across the inner write, it would make written()
      // wait for as long as that write blocks.
      std::lock_guard lock(mutex_);
      written_.append(data);
    }
    return inner_->writeAll(data);
  }
  void close() override { inner_->close(); }
  // Returns a copy made under the lock, so a caller's string does not change when the other thread
  // writes again.
  std::string written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::mutex mutex_;
  std::string written_;  // guarded by mutex_
};

// Two channels joined by an in-memory pipe, each end recorded.
struct RecordedPipe {
  // The streams are shared with the channels, so a side's bytes can still be read through left or
  // right after its channel was closed. What left wrote is what right reads, and the other way
  // round.
  std::shared_ptr<RecordingStream> left, right;
  std::unique_ptr<Channel> leftChannel, rightChannel;
  RecordedPipe() {
    auto [a, b] = memoryPipePair(16 << 20);
    left = std::make_shared<RecordingStream>(std::move(a));
    right = std::make_shared<RecordingStream>(std::move(b));
    leftChannel = std::make_unique<Channel>(left, "left");
    rightChannel = std::make_unique<Channel>(right, "right");
  }
};

// Set by main before the first recording, since save() builds its paths from it.
std::string gOut;
// Filled by collectPayloads(), completed by encodeUnrecorded() and read by recordRecords(). It
// needs no lock: only the main thread touches it, after the conversation's other thread was
// joined.
std::map<char, std::string> gPayloads;  // the first payload seen of each frame type

// Writes prefix and bytes back to back. The prefix holds the choice bytes a target takes off the
// front before it treats the rest as its stream. An existing seed of the same name is replaced,
// and a file that cannot be opened ends the run.
void save(const std::string& target, const std::string& name, std::string_view prefix, std::string_view bytes) {
  std::string folder = gOut + "/" + target;
  makeFolder(folder);
  std::string path = folder + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) failed("cannot write " + path);
  std::fwrite(prefix.data(), 1, prefix.size(), file);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// Frames whose type has no record are passed over. try_emplace keeps the payload already there, so
// the order of the recordings decides which one becomes the seed.
void collectPayloads(std::string_view stream) {
  for (const RawFrame& frame : splitFrames(stream, "a recorded side"))
    if (recordTypeFor(frame.type)) gPayloads.try_emplace(frame.type, frame.payload);
}

// Apart from the program's own version and protocol number, the values are fixed, so the Hello
// does not depend on the machine that records. The protocol number is a parameter so that a
// session can claim another one.
Hello controllerHello(std::string os = "posix", std::string lang = "de", int proto = kProtoVersion) {
  Hello h;
  h.proto = proto;
  h.version = kVersion;
  h.os = std::move(os);
  h.system = "Debian GNU/Linux 12 (bookworm)";
  h.host = "old-server";
  h.user = "root";
  h.admin = true;
  h.home = "/root";
  h.allowSend = true;
  h.allowRecv = true;
  h.lang = std::move(lang);
  return h;
}

// The message is formatted on each call, also when the check holds, so its arguments must be valid
// in the good case too.
void check(bool holds, std::string_view what) { require(holds, fmt::format("recording: {}", what)); }

// Receives one frame and insists on its type: an error frame or a record that does not decode ends
// the run. It relies on failed() not returning, as the record is dereferenced right after.
template <class T>
T expect(Channel& ch, char type) {
  auto record = recvAs<T>(ch, type);
  if (!record) failed(fmt::format("recording: expected {}: {}", type, record.error().text()));
  return *record;
}

// Replies until the one of the given type, skipping progress frames.
void awaitReply(Channel& ch, char type) {
  // An 'E' frame counts as an answer too, so requests that may be refused go through here and not
  // through expect(). The payload is dropped, and the caller does not learn which of the two types
  // came.
  while (true) {
    auto frame = ch.recv();
    check(frame.has_value(), "the agent hung up");
    if (frame->type == type || frame->type == 'E') return;
    check(frame->type == 'g', fmt::format("unexpected frame {}", frame->type));
  }
}

// One conversation of a controller with a real agent confined to a freshly
// planted jail; saves the controller's bytes as a session seed and both
// sides as frame seeds.
void recordSession(const std::string& name, std::uint8_t directions, const std::function<void(Channel&)>& script) {
  // The jail is emptied and planted anew for each session, so files that an earlier session
  // received cannot change what this one says.
  const std::string root = scratchFolder() + "/session";
  makeFolder(root);
  emptyFolder(root);
  plantOutside(root + "/outside");
  plantSessionJail(root);
  // A set bit takes a permission away: directions 0 gives true and true, 3 gives false and false.
  auto policy = Policy::create(root + "/jail", !(directions & 1), !(directions & 2));
  check(policy.has_value(), "no policy");

  RecordedPipe pipe;
  // The agent runs beside the script because each side waits for the other's frames. The lambda
  // borrows pipe and policy, so the thread must be joined before this function returns.
  std::thread agent([&] {
    (void)serveSession(*pipe.rightChannel, *policy, nullptr);
    (void)pipe.rightChannel->flush();
    // Ends the stream after the last reply was flushed, so a script still waiting in recv() is not
    // left hanging.
    pipe.rightChannel->close();
  });
  // The script must bring the agent to end its session, by a Q or by something the agent gives up
  // on. The left channel is closed only after the join, so an agent waiting for one more request
  // would block the run here.
  script(*pipe.leftChannel);
  (void)pipe.leftChannel->flush();
  // Joined before the copies are read; otherwise the last replies could be missing from the
  // agent's seed.
  agent.join();
  pipe.leftChannel->close();

  std::string controller = pipe.left->written(), replies = pipe.right->written();
  save("session", name, std::string{static_cast<char>(directions), 0}, controller);
  // With braces this is a string of the two listed bytes, both zero. With parentheses another
  // constructor would be chosen.
  save("frame", "controller-" + name, std::string{0, 0}, controller);
  save("frame", "agent-" + name, std::string{0, 7}, replies);
  collectPayloads(controller);
  collectPayloads(replies);
}

// What a hostile peer sends at the bounds: a chain of folders about as deep
// as a path may be long, names of the longest length a name may have, and
// an exclude list of a thousand patterns.
void plantDeepAndLong(const std::string& root) {
  // Each level adds a slash and ten equal letters, so the chain is 100 * 11 = 1100 bytes long
  // below root. The letters start again at 'a' on level 26.
  std::string deep = root + "/deep";
  for (int level = 0; level < 100; ++level) {
    deep += '/';
    deep.append(10, static_cast<char>('a' + level % 26));
  }
  makeFolder(deep);
  writeFile(deep + "/bottom.txt", "bottom");
  makeFolder(root + "/" + std::string(255, 'L'));
  // The folder's name has 255 bytes, the file's 250 + 4 = 254.
  writeFile(root + "/" + std::string(255, 'L') + "/" + std::string(250, 'n') + ".txt", "long");
}

std::vector<std::string> hugeExcludeList() {
  std::vector<std::string> patterns;
  for (int i = 0; i < 1024; ++i)
    patterns.push_back(fmt::format("{}-{:04}/**/[a-f]*{}?.{}", i % 3 ? "cache" : "build", i, std::string(i % 40, 'x'),
                                   i % 2 ? "tmp" : "o"));
  return patterns;
}

// The controller side of a send request: a real Receiver into a fresh folder.
void receiveHere(Channel& ch, RecvOpts opts = {}) {
  // Emptied first, so the Receiver does not find an earlier session's copy. Its root, the folder
  // copy, does not exist yet when it starts.
  const std::string target = scratchFolder() + "/controller-target";
  makeFolder(target);
  emptyFolder(target);
  ReceiverConfig config;
  config.root = target + "/copy";
  config.opts = std::move(opts);
  config.umask = processUmask();
  Receiver receiver(ch, std::move(config));
  auto result = receiver.run();
  // The message is built even when the run succeeded, so the conditional keeps error() from being
  // called on a good result.
  check(result.has_value(), "the controller's Receiver failed: " + (result ? std::string() : result.error().text()));
}

// The controller side of a receive request: a real Sender of the source tree.
void sendFromHere(Channel& ch, const std::string& rel, SendOpts opts = {}, std::string peerOS = "posix",
                  bool deepAndLong = false) {
  // The source is planted anew for each call, so the deep and long names of one recording do not
  // turn up in the next.
  const std::string source = scratchFolder() + "/controller-source";
  makeFolder(source);
  emptyFolder(source);
  plantSource(source);
  if (deepAndLong) plantDeepAndLong(source);
  SenderConfig config;
  // rel is appended as it stands, so it must be empty for the whole tree or begin with a slash, as
  // in /sub/c.txt.
  config.src = source + rel;
  config.opts = std::move(opts);
  config.peerOS = std::move(peerOS);
  Sender sender(ch, std::move(config));
  auto result = sender.run();
  check(result.has_value(), "the controller's Sender failed: " + (result ? std::string() : result.error().text()));
}

// The Hello goes out before the agent's is awaited. Scripts call this first; only the old-protocol
// session sends its Hello by hand, because it does not expect one back.
void handshake(Channel& ch, Hello hello = controllerHello()) {
  check(static_cast<bool>(ch.sendMsg('H', hello)), "cannot send Hello");
  (void)expect<Hello>(ch, 'H');
}

// Ends a session in good order: the agent thread returns from serving, and the join in
// recordSession() can finish.
void quit(Channel& ch) { check(static_cast<bool>(ch.sendMsg('Q', EmptyMsg{})), "cannot send Q"); }

void recordSessions() {
  recordSession("requests", 0, [](Channel& ch) {
    handshake(ch);
    // Paths inside and outside the jail are mixed. expect() lets only an 'S' record through, so a
    // path the agent refuses must be answered within that record and not by an error frame.
    for (std::string path : {"src", "../outside", "escape/secret.txt", "dst/missing/deeper", "~"}) {
      check(static_cast<bool>(ch.sendMsg('s', StatReq{path})), "send");
      (void)expect<StatRes>(ch, 'S');
    }
    check(static_cast<bool>(ch.sendMsg('p', EmptyMsg{})), "send");
    (void)expect<ProbeRes>(ch, 'P');
    for (std::string path : {"", "src", "escape", "src/out"}) {
      check(static_cast<bool>(ch.sendMsg('l', ListReq{path})), "send");
      (void)expect<ListRes>(ch, 'L');
    }
    ScanReq scan;
    scan.paths = {"src", "dst", "../outside"};
    scan.excludes = {"*.bin", "sub/deeper"};
    scan.defaultExcludes = true;
    scan.destWin = true;
    scan.crossFamily = true;
    check(static_cast<bool>(ch.sendMsg('c', scan)), "send");
    // A scan may report progress before its result, which awaitReply() skips.
    awaitReply(ch, 'C');
    // These requests do not need a database server: main points KV_MYSQL at a path that does not
    // exist, and awaitReply() takes an error for an answer.
    DBCreds creds{"localhost", 3306, "root", "secret"};
    check(static_cast<bool>(ch.sendMsg('q', DBListReq{creds})), "send");
    awaitReply(ch, 'y');
    check(static_cast<bool>(ch.sendMsg('u', DBDumpReq{creds, {"shop"}})), "send");
    awaitReply(ch, 'K');
    check(static_cast<bool>(ch.sendMsg('o', DBLoadReq{creds})), "send");
    awaitReply(ch, 'K');
    check(static_cast<bool>(ch.sendMsg('i', DBInstallReq{true})), "send");
    awaitReply(ch, 'I');
    quit(ch);
  });

  recordSession("send", 0, [](Channel& ch) {
    handshake(ch);
    SendReq req;
    req.src = "src";
    req.opts.defaultExcludes = true;
    req.opts.excludes = {"*.jpg"};
    req.opts.haveTotals = true;
    req.opts.totalFiles = 7;
    req.opts.totalBytes = 2300;
    check(static_cast<bool>(ch.sendMsg('t', req)), "send");
    (void)expect<OKMsg>(ch, 'K');
    // The transfer runs over the session's own channel. It may start only after the agent's K, and
    // the session goes on with the next request once it is over.
    receiveHere(ch);
    quit(ch);
  });

  // The peer is named as Windows in the Hello and again in the request. Checksums are switched on
  // for both halves, in the request for the agent's Sender and in opts for the Receiver here.
  recordSession("send-to-windows-with-checksums", 0, [](Channel& ch) {
    handshake(ch, controllerHello("windows", "en"));
    SendReq req;
    req.src = "src";
    req.opts.checksum = true;
    req.opts.compress = "on";
    req.opts.bwLimit = 1 << 30;
    req.peerOS = "windows";
    check(static_cast<bool>(ch.sendMsg('t', req)), "send");
    (void)expect<OKMsg>(ch, 'K');
    RecvOpts opts;
    opts.checksum = true;
    receiveHere(ch, opts);
    quit(ch);
  });

  recordSession("send-one-file", 0, [](Channel& ch) {
    handshake(ch);
    SendReq req;
    req.src = "src/a.txt";
    req.opts.compress = "off";
    check(static_cast<bool>(ch.sendMsg('t', req)), "send");
    (void)expect<OKMsg>(ch, 'K');
    receiveHere(ch);
    quit(ch);
  });

  // The roles are swapped from here on: the agent receives into its jail, and the controller runs
  // the Sender once the agent has answered K.
  recordSession("receive-mirrored", 0, [](Channel& ch) {
    handshake(ch);
    RecvReq req;
    req.dst = "dst";
    req.opts.deleteExtras = true;
    req.peerOS = "posix";
    check(static_cast<bool>(ch.sendMsg('r', req)), "send");
    (void)expect<OKMsg>(ch, 'K');
    SendOpts opts;
    opts.defaultExcludes = true;
    sendFromHere(ch, "", opts);
    quit(ch);
  });

  recordSession("receive-dry-run-with-checksums", 0, [](Channel& ch) {
    handshake(ch);
    RecvReq req;
    req.dst = "dst/new";
    req.opts.dryRun = true;
    req.opts.checksum = true;
    req.opts.keepNewer = true;
    req.opts.noOwner = true;
    check(static_cast<bool>(ch.sendMsg('r', req)), "send");
    (void)expect<OKMsg>(ch, 'K');
    // The dry run is set on this side as well as in the request, since Sender and Receiver each go
    // by their own options.
    SendOpts opts;
    opts.checksum = true;
    opts.dryRun = true;
    sendFromHere(ch, "", opts);
    quit(ch);
  });

  recordSession("receive-one-file", 0, [](Channel& ch) {
    handshake(ch);
    RecvReq req;
    req.dst = "dst/sub";
    req.opts.chown = "root:root";
    check(static_cast<bool>(ch.sendMsg('r', req)), "send");
    (void)expect<OKMsg>(ch, 'K');
    sendFromHere(ch, "/sub/c.txt");
    quit(ch);
  });

  // Directions 3 takes both permissions away. awaitReply() accepts the refusal, and the scan after
  // it shows the session still answering.
  recordSession("refused-directions", 3, [](Channel& ch) {
    handshake(ch);
    check(static_cast<bool>(ch.sendMsg('t', SendReq{"src", {}, {}})), "send");
    awaitReply(ch, 'K');
    check(static_cast<bool>(ch.sendMsg('r', RecvReq{"dst", {}, {}})), "send");
    awaitReply(ch, 'K');
    check(static_cast<bool>(ch.sendMsg('c', ScanReq{{"src"}, {}, false, false, false})), "send");
    awaitReply(ch, 'C');
    quit(ch);
  });

  // No Sender or Receiver is started here for either request, so the script counts on both being
  // refused: after a K the agent would wait for a transfer and find the Q instead.
  recordSession("outside-the-jail", 0, [](Channel& ch) {
    handshake(ch);
    check(static_cast<bool>(ch.sendMsg('t', SendReq{"escape", {}, {}})), "send");
    awaitReply(ch, 'K');
    check(static_cast<bool>(ch.sendMsg('r', RecvReq{"../outside", {}, {}})), "send");
    awaitReply(ch, 'K');
    quit(ch);
  });

  recordSession("huge-exclude-list", 0, [](Channel& ch) {
    handshake(ch);
    ScanReq scan;
    scan.paths = {"src", "dst"};
    scan.excludes = hugeExcludeList();
    scan.defaultExcludes = true;
    check(static_cast<bool>(ch.sendMsg('c', scan)), "send");
    awaitReply(ch, 'C');
    SendReq req;
    req.src = "src";
    req.opts.excludes = hugeExcludeList();
    check(static_cast<bool>(ch.sendMsg('t', req)), "send");
    (void)expect<OKMsg>(ch, 'K');
    receiveHere(ch);
    quit(ch);
  });

  recordSession("receive-deep-and-long", 0, [](Channel& ch) {
    handshake(ch);
    RecvReq req;
    req.dst = "dst/hostile";
    check(static_cast<bool>(ch.sendMsg('r', req)), "send");
    (void)expect<OKMsg>(ch, 'K');
    sendFromHere(ch, "", SendOpts{}, "posix", true);
    quit(ch);
  });

  // There is no Q after the unknown frame. The script takes one reply and leaves, so the agent has
  // to end the session on its own for the join to return.
  recordSession("unknown-request-in-english", 0, [](Channel& ch) {
    handshake(ch, controllerHello("posix", "en"));
    check(static_cast<bool>(ch.send('X', "{}\n")), "send");
    (void)ch.recv();
  });

  recordSession("old-protocol", 0, [](Channel& ch) {
    // Protocol number 1 takes the place of the current one. The reply is read without a check of
    // its type, and again no Q follows.
    check(static_cast<bool>(ch.sendMsg('H', controllerHello("posix", "en", 1))), "send");
    (void)ch.recv();
  });
}

// One transfer of a real Sender into a real Receiver whose target is
// planted like the Receiver target's; saves the Sender's bytes.
void recordTransfer(const std::string& name, std::uint8_t options, const std::string& rel, SendOpts sendOpts,
                    std::string peerOS = "posix", bool deepAndLong = false) {
  // The target is planted anew for each transfer, since a mirroring run may delete from it and
  // others add to it.
  const std::string root = scratchFolder() + "/receiver";
  makeFolder(root);
  emptyFolder(root);
  plantOutside(root + "/outside");
  plantReceiverTarget(root);

  RecordedPipe pipe;
  // The Receiver gets the thread and the Sender stays on the main one, where sendFromHere() checks
  // its result. The Receiver's own result is dropped.
  std::thread receiving([&] {
    ReceiverConfig config;
    config.root = root + "/target";
    // The bits must mean the same as in the Receiver target, because the options byte is also the
    // seed's first byte. Only 1, 2, 4 and 32 are applied here; a recording that passed another bit
    // would be replayed with settings it was not made with.
    config.opts.deleteExtras = options & 1;
    config.opts.dryRun = options & 2;
    config.opts.checksum = options & 4;
    config.isAgent = options & 32;
    config.umask = processUmask();
    Receiver receiver(*pipe.rightChannel, std::move(config));
    (void)receiver.run();
    (void)pipe.rightChannel->flush();
  });
  sendFromHere(*pipe.leftChannel, rel, std::move(sendOpts), std::move(peerOS), deepAndLong);
  receiving.join();

  std::string sender = pipe.left->written(), receiver = pipe.right->written();
  // The second byte, 0, is the one the Receiver target uses to seed its read sizes.
  save("receiver", name, std::string{static_cast<char>(options), 0}, sender);
  save("frame", "sender-" + name, std::string{3, 1}, sender);
  collectPayloads(sender);
  collectPayloads(receiver);
}

void recordTransfers() {
  SendOpts plain;
  plain.defaultExcludes = true;
  recordTransfer("tree", 0, "", plain);
  SendOpts checksums;
  checksums.checksum = true;
  recordTransfer("mirrored-with-checksums", 1 | 4, "", checksums);
  SendOpts dry;
  dry.dryRun = true;
  recordTransfer("dry-run", 2, "", dry);
  recordTransfer("inside-an-agent", 32, "", plain);
  recordTransfer("from-linux-to-windows", 0, "", plain, "windows");
  recordTransfer("one-file", 0, "/b.bin", SendOpts{});
  SendOpts hostile;
  hostile.excludes = hugeExcludeList();
  recordTransfer("deep-long-and-huge-exclude-list", 1, "", hostile, "posix", true);
}

// Records that no recorded conversation carries (no database server, no
// unreadable source file, scans faster than a progress frame), as this
// program encodes them.
void encodeUnrecorded() {
  // try_emplace leaves a recorded payload in place, so these stand in only for frame types that no
  // conversation brought up. That needs all recordings to be finished first.
  gPayloads.try_emplace('x', json::encode(FileErrMsg{3, "Zugriff verweigert"}));
  gPayloads.try_emplace('g', json::encode(ScanProg{1200, 3400000}));
  DBListRes list;
  list.version = "10.11.6-MariaDB-0+deb12u1";
  list.databases = std::vector<DBInfo>{{"shop", 1234567}, {"wiki", 0}};
  gPayloads.try_emplace('y', json::encode(list));
  gPayloads.try_emplace('n', json::encode(DBEnd{"", 987654}));
  gPayloads.try_emplace('m', json::encode(DBRes{"", {"Datenbank shop angelegt"}}));
  gPayloads.try_emplace('I', json::encode(DBInstallRes{"", "kovanta", "geheim", "http://203.0.113.20/phpmyadmin"}));
  gPayloads.try_emplace('w', json::encode(LogItem{"i", "MariaDB wird installiert"}));
}

void recordRecords() {
  encodeUnrecorded();
  // The seed's first byte is the record type's index in kRecordTypes, so reordering that table
  // calls for recording the seeds again. A type without a payload gets no seed, and the wire name,
  // which is no frame, is written by hand below.
  for (std::size_t index = 0; index < kRecordTypes.size(); ++index) {
    if (index == kWireNameIndex) continue;
    auto found = gPayloads.find(kRecordTypes[index].frame);
    if (found == gPayloads.end()) continue;
    // The name joins the index in decimal and the frame type in hex: index 3 with type 'S' would
    // give 03-frame-53.
    save("records", fmt::format("{:02}-frame-{:02x}", index, kRecordTypes[index].frame), std::string(1, static_cast<char>(index)),
         found->second);
  }
  // An unknown field nested just within the decoder's depth limit, and one past it.
  for (int depth : {json::kMaxDepth - 2, json::kMaxDepth + 1})
    save("records", fmt::format("02-nested-{}", depth), std::string(1, '\2'),
         "{\"os\":\"posix\",\"zz\":" + std::string(static_cast<std::size_t>(depth), '[') +
             std::string(static_cast<std::size_t>(depth), ']') + "}\n");
  // The literal is split because \0 followed directly by 66 would be read as the single octal
  // escape \066. The length 5 is given because the string would otherwise end at the leading zero
  // byte.
  save("records", "11-wire-name", std::string(1, static_cast<char>(kWireNameIndex)), std::string("\0" "66ff", 5));
}

// Typical input of the targets that take no conversation.
void recordTables() {
  // The names target splits at slashes and treats the pieces as one folder in this order, so order
  // matters where names collide: the first is kept unnumbered, later ones must become different.
  // In the collisions entry, a~2.txt already looks like a numbered name.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"windows-devices", "con.txt/CON/Aux /lpt1.tar.gz/com10/nul"},
      {"collisions", "Readme/README/readme./a.txt/A.TXT/a~2.txt"},
      {"forbidden", std::string("what?.txt/a:b/x*y/trail. ./tab\tname/") + "\xff\xfe" + "/.."},
      {"hex-wire", std::string("\0" "2e2e", 5) + "/" + std::string("\0" "zz", 3) + "/" + std::string("\0" "6162", 5)},
      {"long", std::string(300, 'n') + ".tar/" + std::string(260, 'x') + "." + std::string(25, 'e')},
      {"deep", [] {
         std::string path;
         // 130 levels of 31 bytes and the last name make 130 * 31 + 255 = 4285 bytes, checked by
         // the target once as a single name and then piece by piece.
         for (int level = 0; level < 130; ++level) path += std::string(30, static_cast<char>('a' + level % 26)) + "/";
         return path + std::string(255, 'L');
       }()},
      {"unicode", "Straße/STRASSE/\xc7\x85/\xe2\x84\xaa/k/\xc4\xb0/\xf0\x9f\x98\x80.txt"},
  };
  for (const auto& [name, input] : names) save("names", name, "", input);

  const std::vector<std::pair<std::string, std::string>> filters = {
      {"defaults", std::string(1, '\2') + "*.kvpart\0/\nproc/1/x\ntmp\nvar/lib/a.kvpart\nhome/u/.b.kvpart"},
      {"names-and-paths", std::string(1, '\0') + "node_modules\n*.log\n/var/cache/\n**/tmp/**\nbuild/*.o\n[a-c]?.txt\n[!x]*" +
                              std::string(1, '\0') + "node_modules\na/b.log\nvar/cache\nx/tmp/y/z\nbuild/m.o\nb1.txt\ny"},
      {"case-insensitive", std::string(1, '\1') + "*.TMP\nThumbs.db\n\\Windows\\Temp\\\nC:/pagefile.sys" +
                               std::string(1, '\0') + "a/B.tmp\nthumbs.DB\nwindows/temp\nc:/pagefile.sys"},
      {"windows-root", std::string(1, '\6') + "desktop.ini" + std::string(1, '\0') +
                           "C:\\\npagefile.sys\nSystem Volume Information\nUsers/desktop.ini"},
      {"invalid", std::string(1, '\0') + "[z-a]\n" + std::string("\xff") + std::string(1, '\0') + "x"},
      {"huge-list", [] {
         // One leading byte, then a pattern per line, a zero byte, and a path per line.
         std::string text = std::string(1, '\0');
         // One of the list gives way to node_modules, so the filter is compiled right at the bound.
         auto list = hugeExcludeList();
         // 1024 - 1 patterns and node_modules make 1024 again.
         list.pop_back();
         for (const auto& pattern : list) text += pattern + "\n";
         text += "node_modules";
         // These paths are built to match: in build-0000/x/y/abcx.o the a meets [a-f], bc the star
         // and x the question mark of pattern 0.
         text += std::string(1, '\0') + "build-0000/x/y/abcx.o\ncache-0001/q/fxx.tmp\nnode_modules\n";
         // The last path is 130 * 31 + 5 = 4035 bytes long.
         for (int level = 0; level < 130; ++level) text += std::string(30, 'd') + "/";
         return text + "e.tmp";
       }()},
  };
  // The prefix is empty because the entries carry their leading byte themselves.
  for (const auto& [name, input] : filters) save("filter", name, "", input);

  // Joins arguments with zero bytes between them and none at the end: a and -h become four bytes.
  // The separator is built as a string of one character, since a literal holding only a zero byte
  // would append nothing.
  auto args = [](std::initializer_list<std::string> list) {
    std::string out;
    for (const auto& a : list) out += (out.empty() ? "" : std::string(1, '\0')) + a;
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> flags = {
      {"push", args({"--delete", "--exclude=*.log", "-x", "cache", "--n=3", "/var/www", "host:/srv/www"})},
      {"numbers", args({"-size", "0x1F", "--n", "-017", "-rate=1e-3", "--size=0b101", "pos"})},
      {"booleans", args({"-v=false", "--force=T", "--v", "--", "--v", "-"})},
      {"errors", args({"--n=99999999999", "---x", "-=", "--unknown", "-n"})},
      {"help", args({"a", "-h"})},
  };
  for (const auto& [name, input] : flags) save("flags", name, "", input);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  gOut = argv[1];
  setLang("");
  ::setenv("KV_MYSQL", "/nonexistent/kv-fuzz-mysql", 1);
  // Sessions and transfers come before the records, which are written from the payloads they
  // collect. The tables depend on neither.
  recordSessions();
  recordTransfers();
  recordRecords();
  recordTables();
  // Removes the planted trees. The output folder must not lie inside the scratch folder, or the
  // seeds would go with them.
  emptyFolder(scratchFolder());
  std::printf("seeds written to %s\n", gOut.c_str());
  return 0;
}
