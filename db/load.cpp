// The import: the server's client program started with the login in an
// option file, fed the received blocks through the dump filter. A client
// that stops reading is answered at once and the rest of the stream is read
// and dropped, so the controller, still forwarding, stays in step.
#include <chrono>

#include "core/lang.hpp"
#include "db/blocks.hpp"
#include "db/db.hpp"
#include "db/move.hpp"
#include "db/waiter.hpp"

namespace kv {

namespace {

// How long a client that stopped reading gets to end by itself.
constexpr auto kStoppedClientGrace = std::chrono::seconds(5);

std::string importFailed(const std::string& tail, const Result<ExitStatus>& end) {
  // A client killed by a signal leaves no words of its own; its end says more than nothing.
  std::string why = tail.empty() ? exitFailure(end) : tail;
  return std::string(tr("Import fehlgeschlagen: ", "Import failed: ")) + why;
}

}  // namespace

Status dbLoad(Channel& ch, const DBLoadReq& req) {
  std::string client = findDBTool(kMysqlVar, clientNames());
  if (client.empty()) {
    ch.sendErr(Error::localized(errNoDBTools).text());
    return {};
  }
  auto options = dbDefaults(req.creds.host, req.creds.port, req.creds.user, req.creds.pass);
  if (!options) {
    ch.sendErr(options.error().text());
    return {};
  }
  auto version = dbQuery(**options, "SELECT VERSION()");
  if (!version) {
    ch.sendErr(std::string(tr("Neue Datenbank: ", "New database: ")) + version.error().text());
    return {};
  }

  ChildSpec spec;
  spec.program = client;
  // No database name: the dump names its databases itself.
  spec.args = {"--defaults-extra-file=" + (*options)->passTo(spec), "--default-character-set=utf8mb4"};
  spec.input = ChildStdio::Pipe;
  spec.output = ChildStdio::Null;
  spec.error = ChildStdio::Pipe;
  auto started = ChildProcess::start(spec);
  if (!started) {
    if (started.error().op() == "pipe") ch.sendErr(started.error().text());
    else ch.sendErr(std::string(tr("Import konnte nicht gestartet werden: ", "The import could not be started: ")) +
                    started.error().text());
    return {};
  }
  ChildProcess& child = **started;
  ErrorTail errors(child.takeError());
  std::unique_ptr<ByteStream> input = child.takeInput();
  ChildWaiter waiter(child);
  // Every way out below ends the child: closing its input and letting it
  // finish, or killing it (the waiter does that when nothing else did).
  auto abandon = [&] {
    input.reset();
    (void)waiter.killAndWait();
  };

  if (auto accepted = ch.sendMsg(kFrameDumpAccepted, OKMsg{}); !accepted) {
    abandon();
    return accepted;
  }
  if (auto flushed = ch.flush(); !flushed) {
    abandon();
    return flushed;
  }

  bool mariadbTarget = version->find("MariaDB") != std::string::npos;
  DumpFilter filter(streamOutput(*input), mariadbTarget ? DumpFilter::Collation::Replace : DumpFilter::Collation::Keep);
  ZUnpacker unpacker;
  bool failed = false;
  Frame frame;
  while (true) {
    auto received = ch.recv();
    if (!received) {
      if (!failed) abandon();
      return fail(received.error());
    }
    frame = *received;
    if (frame.type == kFrameDumpEnd) break;
    if (frame.type != kFrameDumpData && frame.type != kFrameDumpDeflate) {
      if (!failed) abandon();
      auto type = quoteByte(static_cast<unsigned char>(frame.type));
      return fail(errProto(fmt::format(fmt::runtime("unerwarteter Frame {} beim Import"), type),
                           fmt::format(fmt::runtime("unexpected frame {} during the import"), type)));
    }
    if (failed) continue;
    std::string_view bytes = frame.payload;
    if (frame.type == kFrameDumpDeflate) {
      auto unpacked = unpacker.unpack(frame.payload);
      if (!unpacked) {
        abandon();
        return fail(unpacked.error());
      }
      bytes = *unpacked;
    }
    if (filter.write(bytes)) continue;

    // The client stopped reading: most likely it ended after an error of
    // its own. Answer now; the export keeps coming and is dropped.
    input.reset();
    if (!waiter.waitFor(kStoppedClientGrace)) child.kill();
    const auto& end = waiter.result();
    DBRes res;
    res.err = importFailed(errors.finish(), end);
    KV_TRY(ch.sendMsg(kFrameLoadResult, res));
    KV_TRY(ch.flush());
    failed = true;
  }

  auto sourceEnd = decode<DBEnd>(frame.payload);
  if (!sourceEnd) {
    if (!failed) abandon();
    return fail(sourceEnd.error());
  }
  if (failed) return {};

  DBRes res;
  if (!sourceEnd->err.empty()) {
    abandon();
    res.err = sourceEnd->err + std::string(tr(" – der Import wurde abgebrochen, die Zieldatenbank ist unvollständig.",
                                              " – the import was aborted, the target database is incomplete."));
  } else {
    Status flushed = filter.close();
    input.reset();
    const auto& end = waiter.result();
    std::string tail = errors.finish();
    if (!flushed || !exitFailure(end).empty()) res.err = importFailed(tail, end);
  }
  // What the filter changed went to the client either way; an aborted
  // import still tells what the partial target received.
  if (filter.droppedHeader())
    res.notes.emplace_back(tr("MariaDB-Kopfzeile (\"sandbox mode\") für den Import entfernt.",
                              "Removed the MariaDB header line (\"sandbox mode\") for the import."));
  if (filter.replaced() > 0)
    res.notes.push_back(trf("Sortierung utf8mb4_0900_ai_ci an {} Stellen durch utf8mb4_unicode_520_ci ersetzt (MySQL 8 "
                            "-> MariaDB).",
                            "Replaced collation utf8mb4_0900_ai_ci with utf8mb4_unicode_520_ci in {} places (MySQL 8 "
                            "-> MariaDB).",
                            filter.replaced()));
  KV_TRY(ch.sendMsg(kFrameLoadResult, res));
  KV_TRY(ch.flush());
  options->reset();
  return {};
}

}  // namespace kv
