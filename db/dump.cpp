// The export: the server's dump program started with the login in an option
// file, its output cut into blocks that are sent compressed where that
// pays, with progress at most every 300 ms. One block is held at a time.
#include <chrono>
#include <optional>
#include <vector>

#include "core/lang.hpp"
#include "core/visible.hpp"
#include "db/blocks.hpp"
#include "db/db.hpp"
#include "db/move.hpp"
#include "db/waiter.hpp"

namespace kv {

namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(300);
// The version text is a line or two; anything beyond is not looked at.
constexpr std::size_t kVersionTextLimit = 64 * 1024;

// The dump program's own version text (standard output and error); empty
// when it cannot be run.
std::string dumpProgramVersion(const std::string& program) {
  ChildSpec spec;
  spec.program = program;
  spec.args = {"--version"};
  spec.input = ChildStdio::Null;
  spec.output = ChildStdio::Pipe;
  spec.error = ChildStdio::ToOutput;
  auto child = ChildProcess::start(spec);
  if (!child) return {};
  auto out = (*child)->takeOutput();
  std::string text;
  char buf[4096];
  while (out) {
    auto n = out->readSome(buf);
    if (!n || *n == 0) break;
    if (text.size() < kVersionTextLimit) text.append(buf, std::min(*n, kVersionTextLimit - text.size()));
  }
  out.reset();
  (void)(*child)->wait();
  return text;
}

std::vector<std::string> dumpArguments(const std::string& optionPath, const std::string& versionText,
                                       const std::vector<std::string>& databases) {
  std::vector<std::string> args{"--defaults-extra-file=" + optionPath,
                                "--single-transaction",
                                "--quick",
                                "--routines",
                                "--triggers",
                                "--events",
                                "--hex-blob",
                                "--default-character-set=utf8mb4",
                                "--no-tablespaces"};
  // MySQL's dump program writes GTID statements that a target with its own
  // GTID history refuses; MariaDB's knows no such option.
  if (versionText.find("MariaDB") == std::string::npos) args.emplace_back("--set-gtid-purged=OFF");
  args.emplace_back("--databases");
  args.insert(args.end(), databases.begin(), databases.end());
  return args;
}

// Fills buf from the stream until it is full or the stream ends; the count
// read, and whether the stream ended (or failed, with the failure).
struct Fill {
  std::size_t bytes = 0;
  bool ended = false;
  std::optional<Error> failure;
};

Fill fillBlock(ByteStream& in, std::vector<char>& buf) {
  Fill fill;
  while (fill.bytes < buf.size()) {
    auto n = in.readSome(std::span<char>(buf.data() + fill.bytes, buf.size() - fill.bytes));
    if (!n) {
      fill.ended = true;
      fill.failure = n.error();
      break;
    }
    if (*n == 0) {
      fill.ended = true;
      break;
    }
    fill.bytes += *n;
  }
  return fill;
}

}  // namespace

bool validDatabaseName(std::string_view name) {
  return !name.empty() && name.front() != '-' && name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

Status dbDump(Channel& ch, const DBDumpReq& req) {
  std::string dumper = findDBTool(kMysqldumpVar, dumpNames());
  std::string client = findDBTool(kMysqlVar, clientNames());
  if (dumper.empty() || client.empty()) {
    ch.sendErr(Error::localized(errNoDBTools).text());
    return {};
  }
  if (req.databases.empty()) {
    ch.sendErr(tr("Keine Datenbank ausgewählt.", "No database selected."));
    return {};
  }
  for (const auto& name : req.databases) {
    if (!validDatabaseName(name)) {
      ch.sendErr(trf("Ungültiger Datenbankname: {}", "Invalid database name: {}", quotedText(name)));
      return {};
    }
  }

  auto options = dbDefaults(req.creds.host, req.creds.port, req.creds.user, req.creds.pass);
  if (!options) {
    ch.sendErr(options.error().text());
    return {};
  }
  if (auto login = dbQuery(**options, "SELECT 1"); !login) {
    ch.sendErr(std::string(tr("Alte Datenbank: ", "Old database: ")) + login.error().text());
    return {};
  }
  std::string versionText = dumpProgramVersion(dumper);

  ChildSpec spec;
  spec.program = dumper;
  spec.args = dumpArguments((*options)->passTo(spec), versionText, req.databases);
  spec.input = ChildStdio::Null;
  spec.output = ChildStdio::Pipe;
  spec.error = ChildStdio::Pipe;
  auto started = ChildProcess::start(spec);
  if (!started) {
    if (started.error().op() == "pipe") ch.sendErr(started.error().text());
    else ch.sendErr(std::string(tr("Export konnte nicht gestartet werden: ", "The export could not be started: ")) +
                    started.error().text());
    return {};
  }
  ChildProcess& child = **started;
  ErrorTail errors(child.takeError());
  std::unique_ptr<ByteStream> output = child.takeOutput();
  ChildWaiter waiter(child);
  // Every way out below ends the child: by itself, or killed by the waiter.

  KV_TRY(ch.sendMsg(kFrameDumpAccepted, OKMsg{}));
  KV_TRY(ch.flush());

  std::vector<char> block(kDumpBlock);
  ZPacker packer;
  std::int64_t total = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  std::optional<Error> readFailure;
  for (bool ended = false; !ended;) {
    Fill fill = fillBlock(*output, block);
    ended = fill.ended;
    if (fill.failure) readFailure = std::move(fill.failure);
    if (fill.bytes > 0) {
      std::string_view raw(block.data(), fill.bytes);
      std::string_view packed = packer.pack(raw);
      if (!packed.empty() && packed.size() < raw.size()) KV_TRY(ch.send(kFrameDumpDeflate, packed));
      else KV_TRY(ch.send(kFrameDumpData, raw));
      total += static_cast<std::int64_t>(fill.bytes);
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastProgress > kProgressEvery) {
      lastProgress = now;
      KV_TRY(ch.sendMsg(kFrameDumpProgress, ScanProg{0, total}));
      KV_TRY(ch.flush());
    }
  }

  // Output we could not read to its end is a dump cut short, whatever the
  // program reports; the program would otherwise block on a full pipe.
  output.reset();
  const auto& end = readFailure ? waiter.killAndWait() : waiter.result();
  std::string tail = errors.finish();
  options->reset();

  DBEnd result;
  result.bytes = total;
  std::string failure = readFailure ? readFailure->text() : exitFailure(end);
  if (!failure.empty())
    result.err = std::string(tr("Export fehlgeschlagen: ", "Export failed: ")) + (tail.empty() || readFailure ? failure : tail);
  KV_TRY(ch.sendMsg(kFrameDumpEnd, result));
  return ch.flush();
}

}  // namespace kv
