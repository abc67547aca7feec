// The import: the server's client program started with the login in an
// option file, fed the received blocks through the dump filter and the
// judge. The client runs in binary mode, where it executes none of its own
// commands but DELIMITER, and the judge stops the stream before any
// statement that no dump of the named databases holds. A client that stops
// reading, or a stream that is refused, is answered at once and the rest of
// the stream is read and dropped, so the controller, still forwarding, stays
// in step.
#include <chrono>
#include <optional>

#include "core/lang.hpp"
#include "db/blocks.hpp"
#include "db/db.hpp"
#include "db/dump_judge.hpp"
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

std::string importAborted(const std::string& why) {
  return why + std::string(tr(" – der Import wurde abgebrochen, die Zieldatenbank ist unvollständig.",
                              " – the import was aborted, the target database is incomplete."));
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return text;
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
  // No database name: the dump names its databases itself. In binary mode
  // (MySQL 5.6.3, MariaDB 10.0 and later) the client runs none of its own
  // commands but DELIMITER and \C, whatever the stream says; MariaDB's
  // --sandbox would add nothing to that and other clients refuse it.
  spec.args = {"--defaults-extra-file=" + (*options)->passTo(spec), "--default-character-set=utf8mb4",
               "--binary-mode", "--local-infile=0"};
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
  // Killed before its input closes: at the end of its input the client
  // would run whatever part of a statement it still holds.
  auto abandon = [&] {
    (void)waiter.killAndWait();
    input.reset();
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
  DumpJudge judge(req.databases, parseServerVersion(trimmed(*version)));
  std::optional<Error> refused;
  // The judge sees exactly what the client gets, after the filter's changes.
  auto judgedOutput = [&](std::string_view bytes) -> Status {
    if (auto judged = judge.feed(bytes); !judged) {
      refused = judged.error();
      return judged;
    }
    return input->writeAll(bytes);
  };
  DumpFilter filter(judgedOutput, mariadbTarget ? DumpFilter::Collation::Replace : DumpFilter::Collation::Keep);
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

    DBRes res;
    if (refused) {
      // The refused statement's end never reached the client.
      abandon();
      res.err = importAborted(refused->text());
    } else {
      // The client stopped reading: most likely it ended after an error of
      // its own. Answer now; the export keeps coming and is dropped.
      input.reset();
      if (!waiter.waitFor(kStoppedClientGrace)) child.kill();
      const auto& end = waiter.result();
      res.err = importFailed(errors.finish(), end);
    }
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
    res.err = importAborted(sourceEnd->err);
  } else {
    Status flushed = filter.close();
    // At its end the client runs what it still holds: the judge has the
    // last word on that before the input closes.
    if (flushed)
      if (auto judged = judge.finish(); !judged) refused = judged.error();
    if (refused) {
      abandon();
      res.err = importAborted(refused->text());
    } else {
      input.reset();
      const auto& end = waiter.result();
      std::string tail = errors.finish();
      if (!flushed || !exitFailure(end).empty()) res.err = importFailed(tail, end);
    }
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
