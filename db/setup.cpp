#include "db/setup.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/lang.hpp"
#include "core/utf8.hpp"
#include "db/waiter.hpp"
#include "sys/sys.hpp"

namespace kv {

// Generated at build time from assets/db-setup.sh.
extern const char kDbSetupScript[];
extern const std::size_t kDbSetupScriptSize;

namespace {

constexpr std::size_t kMaxLine = 1024 * 1024;
// After the shell ended, how long the reader may sit in an empty read before
// the output is given up: a program the script left running in the
// background could otherwise hold the pipe open for ever.
constexpr auto kOrphanGrace = std::chrono::seconds(2);

std::string_view trimTrailing(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The script's output, read to its end on the session's thread. `readingSince`
// tells the waiter whether the reader is idle in a read (and since when).
class OutputReader {
 public:
  OutputReader(ByteStream& stream, std::atomic<std::int64_t>& readingSince)
      : stream_(stream), readingSince_(readingSince) {}

  // Calls onLine for every line (at most kMaxLine bytes each; longer ones
  // are cut into pieces) until the output ends.
  template <class OnLine>
  void run(OnLine&& onLine) {
    std::string pending;
    char buf[64 * 1024];
    while (true) {
      readingSince_.store(nowTicks());
      auto n = stream_.readSome(buf);
      readingSince_.store(0);
      if (!n || *n == 0) break;
      std::string_view chunk(buf, *n);
      while (!chunk.empty()) {
        std::size_t nl = chunk.find('\n');
        std::size_t take = nl == std::string_view::npos ? chunk.size() : nl;
        take = std::min(take, kMaxLine - pending.size());
        pending.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        bool complete = !chunk.empty() && chunk.front() == '\n';
        if (complete) chunk.remove_prefix(1);
        if (complete || pending.size() >= kMaxLine) {
          onLine(pending);
          pending.clear();
        }
      }
    }
    if (!pending.empty()) onLine(pending);
  }

 private:
  ByteStream& stream_;
  std::atomic<std::int64_t>& readingSince_;
};

}  // namespace

std::string_view dbSetupScript() { return {kDbSetupScript, kDbSetupScriptSize}; }

bool takeSetupLine(std::string_view line, DBInstallRes& result) {
  constexpr std::string_view kResult = "KV-RESULT ", kError = "KV-ERR ";
  if (line.starts_with(kResult)) {
    std::string_view rest = line.substr(kResult.size());
    std::size_t eq = rest.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = rest.substr(0, eq), value = rest.substr(eq + 1);
      if (key == "url") result.url = value;
      else if (key == "pass") result.pass = value;
      else if (key == "user") result.user = value;
    }
    return false;
  }
  if (line.starts_with(kError)) {
    result.err = line.substr(kError.size());
    return false;
  }
  return !line.empty();
}

Status dbInstall(Channel& ch, std::string_view script, bool pma) {
#ifdef _WIN32
  (void)script;
  (void)pma;
  DBInstallRes res;
  res.err = tr("Die automatische Datenbank-Installation gibt es nur für Linux-Server.",
               "Automatic database installation is only available for Linux servers.");
  KV_TRY(ch.sendMsg(kFrameInstallResult, res));
  return ch.flush();
#else
  if (!isAdmin()) {
    DBInstallRes res;
    res.err = tr("Für die Installation muss der Agent als root laufen (mit sudo starten).",
                 "For the installation the agent must run as root (start it with sudo).");
    KV_TRY(ch.sendMsg(kFrameInstallResult, res));
    return ch.flush();
  }
  return runSetupScript(ch, script, pma);
#endif
}

Status runSetupScript(Channel& ch, std::string_view script, bool pma) {
  DBInstallRes res;
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-s"};
  spec.env = {{"DEBIAN_FRONTEND", "noninteractive"},
              {"KV_PMA", pma ? "1" : "0"},
              {"KV_LANG", isEnglish() ? "en" : "de"}};
  spec.input = ChildStdio::Pipe;
  spec.output = ChildStdio::Pipe;
  spec.error = ChildStdio::ToOutput;
  auto started = ChildProcess::start(spec);
  if (!started) {
    res.err = std::string(tr("Installations-Skript konnte nicht gestartet werden: ",
                             "The installation script could not be started: ")) +
              started.error().text();
    KV_TRY(ch.sendMsg(kFrameInstallResult, res));
    return ch.flush();
  }
  ChildProcess& shell = **started;
  std::unique_ptr<ByteStream> output = shell.takeOutput();
  {
    // The script runs only once the shell has read all of it (its body is
    // one function called on the last line), and prints nothing before, so
    // writing it whole before reading cannot block for good. A shell that
    // ended at once makes the write fail; its exit status tells why.
    std::unique_ptr<ByteStream> input = shell.takeInput();
    if (input) (void)input->writeAll(script);
  }

  std::atomic<std::int64_t> readingSince{0};
  std::atomic<bool> readerDone{false};
  ByteStream* stream = output.get();
  ChildWaiter waiter(shell, [&] {
    // Idle time counts from the shell's end at the earliest: a read that
    // began before it may be about to return the script's last lines.
    const std::int64_t ended = nowTicks();
    while (!readerDone.load()) {
      std::int64_t since = readingSince.load();
      if (since != 0 && std::chrono::steady_clock::duration(nowTicks() - std::max(since, ended)) > kOrphanGrace) {
        stream->close();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::optional<Error> sendFailure;
  OutputReader(*output, readingSince).run([&](const std::string& raw) {
    std::string clean = repairUtf8(raw);
    std::string_view line = trimTrailing(clean);
    if (!takeSetupLine(line, res) || sendFailure) return;
    Status sent = ch.sendMsg(kFrameInstallLog, LogItem{"i", std::string(line)});
    if (sent) sent = ch.flush();
    if (!sent) sendFailure = sent.error();
  });
  readerDone.store(true);

  std::string failure = exitFailure(waiter.result());
  if (!failure.empty() && res.err.empty())
    res.err = std::string(tr("Die Installation ist fehlgeschlagen (", "The installation failed (")) + failure +
              std::string(tr(") – Einzelheiten stehen in den Meldungen davor.", ") – see the messages above for details."));
  if (sendFailure) return fail(*sendFailure);
  KV_TRY(ch.sendMsg(kFrameInstallResult, res));
  return ch.flush();
}

}  // namespace kv
