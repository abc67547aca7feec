#include "net/ssh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include "core/lang.hpp"
#include "core/visible.hpp"
#include "net/agent_blob.hpp"
#include "sys/errors.hpp"
#include "sys/process.hpp"
#include "sys/sys.hpp"
#ifdef _WIN32
#include "sys/win_util.hpp"
#endif

namespace kv {

// The shell line, one step a piece. Everything it writes lives in a folder
// of its own that mktemp (or, where that is missing, an exclusive mkdir of a
// name not in use) has just made: in a shared temporary folder another user
// can plant FIFOs, links or files under any name, and a name that exists is
// never opened. The traps name variables, never their text, so no path
// becomes code, and they clean up after a failure, a signal and a cut
// connection alike (writing to a vanished controller raises SIGPIPE, which
// would otherwise end the shell before its EXIT trap). The agent runs with
// the login's own file-creation mask, not the line's. Nothing waits for a
// round trip it need not: the agent's file is made executable while the
// controller answers the greeting, and the size line and the stream come
// in one go (`read` takes no byte beyond its line feed).
const std::string_view kBootstrapLine =
    R"KV(sh -c 'm=$(umask); umask 077; t=""; r=""; k="$HOME/.kovanta-agent"; )KV"
    R"KV(if [ -n "$HOME" ] && [ -d "$k" ] && [ ! -h "$k" ] && [ -O "$k" ]; then rm -rf "$k"; fi; )KV"
    R"KV(c() { [ -z "$r" ] || rm -rf "$r"; [ -z "$t" ] || rm -rf "$t"; }; )KV"
    R"KV(trap c EXIT; trap "exit 129" HUP; trap "exit 130" INT; trap "exit 141" PIPE; trap "exit 143" TERM; )KV"
    R"KV(p() { r=$(mktemp -d "$1/.kv-agent-XXXXXXXXXX" 2>/dev/null) && return 0; r=""; i=0; )KV"
    R"KV(while [ $i -lt 99 ]; do i=$((i+1)); x="$1/.kv-agent-$$-$i"; )KV"
    R"KV(if mkdir "$x" 2>/dev/null; then r="$x"; return 0; fi; [ -e "$x" ] || [ -h "$x" ] || return 1; done; )KV"
    R"KV(return 1; }; )KV"
    R"KV(for d in "${TMPDIR:-/tmp}" /var/tmp "$HOME"; do if p "$d"; then t="$r"; r=""; break; fi; done; )KV"
    R"KV(if [ -z "$t" ]; then echo "KV-ERR notmp"; exit 81; fi; f="$t/.kv-agent-kovanta"; )KV"
    R"KV(echo "KV-HELLO $(uname -s -m)"; : > "$f"; chmod 700 "$f"; read n || exit 82; )KV"
    R"KV(if ! head -c "$n" | gzip -dc > "$f" 2>/dev/null; then echo "KV-ERR unpack"; exit 83; fi; )KV"
    R"KV(if ! "$f" agent-check >/dev/null 2>&1; then ok=""; for d in /var/tmp "$HOME" /dev/shm; do )KV"
    R"KV(if p "$d"; then g="$r/.kv-agent-kovanta"; )KV"
    R"KV(if cp "$f" "$g" 2>/dev/null && chmod 700 "$g" && "$g" agent-check >/dev/null 2>&1; then )KV"
    R"KV(rm -rf "$t"; t="$r"; r=""; f="$g"; ok=1; break; fi; rm -rf "$r"; r=""; fi; done; )KV"
    R"KV(if [ -z "$ok" ]; then echo "KV-ERR noexec"; exit 84; fi; fi; )KV"
    R"KV(umask "$m"; exec "$f" agent-stdio --self-delete')KV";

// With --keep-agent the agent stays in a folder of the login's own,
// ~/.kovanta-agent (0700, the login's, no link), and runs from there while
// its SHA-256, which the controller sends after the greeting, matches. The
// file is opened once; the digest is taken of that open file and the same
// open file runs (through /proc/self/fd), so nothing can swap it between
// the check and the start. A copy that does not match is never run: a
// fresh one is uploaded, checked the same way and renamed over it.
const std::string_view kKeepBootstrapLine =
    R"KV(sh -c 'm=$(umask); umask 077; k=""; c() { [ -z "$k" ] || rm -f "$k"; }; )KV"
    R"KV(trap c EXIT; trap "exit 129" HUP; trap "exit 130" INT; trap "exit 141" PIPE; trap "exit 143" TERM; )KV"
    R"KV(d="$HOME/.kovanta-agent"; f="$d/kovanta"; )KV"
    R"KV(if [ -z "$HOME" ] || [ -h "$d" ] || { [ ! -d "$d" ] && ! mkdir "$d" 2>/dev/null; } || [ ! -O "$d" ] || )KV"
    R"KV(! chmod 700 "$d" 2>/dev/null; then echo "KV-ERR keep"; exit 85; fi; )KV"
    R"KV(echo "KV-HELLO $(uname -s -m)"; read h || exit 82; )KV"
    R"KV(v() { [ -f "$f" ] && [ ! -h "$f" ] && [ -r "$f" ] || return 1; exec 3< "$f"; )KV"
    R"KV([ "$(sha256sum <&3 2>/dev/null)" = "$h  -" ] && /proc/self/fd/3 agent-check >/dev/null 2>&1; }; )KV"
    R"KV(if v; then umask "$m"; exec /proc/self/fd/3 agent-stdio; fi; )KV"
    R"KV(echo "KV-SEND"; read n || exit 82; k="$d/.kovanta-$$"; )KV"
    R"KV(if ! head -c "$n" | gzip -dc > "$k" 2>/dev/null; then echo "KV-ERR unpack"; exit 83; fi; chmod 700 "$k"; )KV"
    R"KV({ [ -f "$f" ] && [ ! -h "$f" ]; } || rm -rf "$f"; )KV"
    R"KV(if ! mv -f "$k" "$f"; then echo "KV-ERR unpack"; exit 83; fi; k=""; )KV"
    R"KV(if v; then umask "$m"; exec /proc/self/fd/3 agent-stdio; fi; )KV"
    R"KV(if [ "$(sha256sum < "$f" 2>/dev/null)" = "$h  -" ]; then echo "KV-ERR noexec"; exit 84; fi; )KV"
    R"KV(echo "KV-ERR verify"; exit 86')KV";

namespace {

constexpr auto kExitGrace = std::chrono::seconds(5);
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::string_view kDetailsClause = " – Details siehe SSH-Meldung oben.";

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view agentArchitecture(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return {};
}

// One ssh run: the child, its standard streams and, in GUI mode, the tail
// of its error output. Shared by connectSSH and the Channel's close action;
// whichever calls cleanup first does it, and the destructor makes sure it
// happened.
class SshLink {
 public:
  SshLink(std::unique_ptr<ChildProcess> child, std::shared_ptr<MarkerStream> stream,
          std::unique_ptr<ErrorTail> errors)
      : child_(std::move(child)), stream_(std::move(stream)), errors_(std::move(errors)) {}
  ~SshLink() { (void)cleanup(true); }
  SshLink(const SshLink&) = delete;
  SshLink& operator=(const SshLink&) = delete;

  [[nodiscard]] const std::shared_ptr<MarkerStream>& stream() const { return stream_; }
  // Ends ssh at once from any thread; whoever waits for it sees it gone.
  void kill() { child_->kill(); }
  [[nodiscard]] ErrorTail* errors() const { return errors_.get(); }

  // Ends ssh's input, lets ssh end (killing it at once when asked to, or
  // after the grace time) and waits for it. Returns its exit code, -1 when
  // it has none (killed by a signal, or the wait failed).
  int cleanup(bool kill) {
    std::call_once(once_, [&] {
      // Without a kill the stream has no other user yet, so its input can be
      // released, which is what lets a remote `read` or ssh itself end.
      if (kill) stream_->close();
      else stream_->endInput();
      if (kill) child_->kill();
      ChildProcess* child = child_.get();
      auto waited = std::async(std::launch::async, [child] { return child->wait(); });
      if (waited.wait_for(kExitGrace) != std::future_status::ready) child_->kill();
      auto status = waited.get();
      code_ = status && status->signal == 0 ? status->code : -1;
    });
    return code_;
  }

 private:
  std::unique_ptr<ChildProcess> child_;  // destroyed last: the others hold its pipes
  std::shared_ptr<MarkerStream> stream_;
  std::unique_ptr<ErrorTail> errors_;
  std::once_flag once_;
  int code_ = -1;
};

}  // namespace

// ---- the stream during the bootstrap ----

MarkerStream::MarkerStream(std::unique_ptr<ByteStream> output, std::unique_ptr<ByteStream> input)
    : output_(std::move(output)), input_(std::move(input)), buffer_(kReadBuffer) {}

Result<std::size_t> MarkerStream::readSome(std::span<char> buf) {
  if (pos_ < end_) {
    std::size_t n = std::min(buf.size(), end_ - pos_);
    std::copy_n(buffer_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  if (!buffer_.empty()) buffer_ = {};  // the bootstrap is over; the Channel buffers from here on
  return output_->readSome(buf);
}

Status MarkerStream::writeAll(std::string_view data) {
  if (!input_) return fail(Error::connLost());
  return input_->writeAll(data);
}

void MarkerStream::close() {
  output_->close();
  if (input_) input_->close();
}

void MarkerStream::endInput() { input_.reset(); }

std::optional<std::string> MarkerStream::readLine(std::size_t& budget) {
  std::string line;
  while (budget > 0) {
    if (pos_ == end_) {
      auto n = output_->readSome(std::span<char>(buffer_.data(), buffer_.size()));
      if (!n || *n == 0) return std::nullopt;
      pos_ = 0;
      end_ = *n;
    }
    std::size_t avail = std::min(end_ - pos_, budget);
    const char* start = buffer_.data() + pos_;
    const void* nl = std::memchr(start, '\n', avail);
    std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    line.append(start, nl ? take - 1 : take);
    pos_ += take;
    budget -= take;
    if (nl) return line;
  }
  return std::nullopt;
}

std::optional<std::string> readMarkerLine(MarkerStream& reader, std::span<const std::string_view> prefixes) {
  std::size_t budget = kMarkerLimit;
  while (auto line = reader.readLine(budget)) {
    std::string_view l = *line;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    for (std::string_view prefix : prefixes) {
      if (l.starts_with(prefix)) return std::string(l);
      std::size_t at = l.rfind(prefix);
      if (at != std::string_view::npos) return std::string(l.substr(at));
    }
  }
  return std::nullopt;
}

// ---- finding ssh and its command line ----

std::vector<std::string> windowsSSHPlaces(const std::string& systemRoot, const std::string& programFiles) {
  std::string root = systemRoot.empty() ? "C:\\Windows" : systemRoot;
  std::vector<std::string> out = {root + "\\System32\\OpenSSH\\ssh.exe", root + "\\Sysnative\\OpenSSH\\ssh.exe"};
  if (!programFiles.empty()) {
    out.push_back(programFiles + "\\OpenSSH\\ssh.exe");
    out.push_back(programFiles + "\\Git\\usr\\bin\\ssh.exe");
  }
  return out;
}

std::string findSSH() {
  std::string found = findProgram("ssh");
  if (!found.empty()) return found;
#ifdef _WIN32
  auto variable = [](const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value ? narrow(value) : std::string();
  };
  for (const auto& place : windowsSSHPlaces(variable(L"SystemRoot"), variable(L"ProgramFiles"))) {
    auto isDir = examineIsDir(place);
    if (isDir && !*isDir) return place;
  }
#endif
  return {};
}

std::string sshRemoteCommand(const ConnSpec& spec) {
  std::string command = spec.sudo ? "sudo -n " : "";
  command += spec.keepAgent ? kKeepBootstrapLine : kBootstrapLine;
  return command;
}

std::vector<std::string> sshArguments(const ConnSpec& spec) {
  std::vector<std::string> args = {"-T", "-o", "ServerAliveInterval=20", "-o", "ServerAliveCountMax=6"};
  if (spec.sshPort > 0) {
    args.push_back("-p");
    args.push_back(std::to_string(spec.sshPort));
  }
  if (!spec.sshKey.empty()) {
    args.push_back("-i");
    args.push_back(spec.sshKey);
  }
  for (const auto& option : spec.sshOpts) {
    args.push_back("-o");
    args.push_back(option);
  }
  args.push_back(spec.sshTarget);
  args.push_back(sshRemoteCommand(spec));
  return args;
}

// ---- messages ----

std::string sshFailure(std::string_view line, int exitCode, const ConnSpec& spec) {
  if (line.starts_with("KV-ERR notmp"))
    return "Auf dem Zielserver gibt es kein beschreibbares Verzeichnis für den Agenten (/tmp, /var/tmp, Home).";
  if (line.starts_with("KV-ERR unpack"))
    return "Der Agent konnte auf dem Zielserver nicht entpackt werden (fehlt gzip/head oder ist der Datenträger "
           "voll?).";
  if (line.starts_with("KV-ERR noexec"))
    return "Der Agent lässt sich auf dem Zielserver nicht starten (Verzeichnisse mit \"noexec\" eingehängt?).\n"
           "      Alternative: Kovanta dort starten und den Modus \"Gegenstelle\" verwenden.";
  if (line.starts_with("KV-ERR keep"))
    return std::string(tr("Auf dem Zielserver lässt sich der Ordner ~/.kovanta-agent für den behaltenen Agenten nicht "
                          "nutzen (kein Home, ein Link oder nicht im Besitz des Logins).",
                          "The folder ~/.kovanta-agent for the kept agent cannot be used on the target server (no "
                          "home, a link, or not owned by the login)."));
  if (line.starts_with("KV-ERR verify"))
    return std::string(tr("Der behaltene Agent ließ sich auf dem Zielserver nicht prüfen (fehlt sha256sum?) – bitte "
                          "ohne --keep-agent verbinden.",
                          "The kept agent could not be verified on the target server (is sha256sum missing?) – "
                          "please connect without --keep-agent."));
  if (exitCode == 127) return "Auf dem Zielserver fehlt eine Standard-Shell (sh).";
  if (exitCode == 255)
    return trf("SSH-Verbindung zu {} fehlgeschlagen (Anmeldung oder Netzwerk){}",
               "SSH connection to {} failed (login or network){}", spec.sshTarget, kDetailsClause);
  if (exitCode == 1 && spec.sudo)
    return "\"sudo\" verlangt auf dem Zielserver ein Passwort. --sudo funktioniert nur mit passwortlosem sudo "
           "(NOPASSWD).";
  if (!line.empty()) return "Unerwartete Antwort des Zielservers: " + std::string(line);
  // No exit code: ssh was ended by a signal (or by the clean-up, which gave up on it).
  if (exitCode < 0)
    return std::string(tr("Die SSH-Verbindung wurde beendet, bevor der Agent auf dem Zielserver lief (ssh wurde "
                          "durch ein Signal beendet).",
                          "The SSH connection ended before the agent ran on the target server (ssh was ended by a "
                          "signal)."));
  return fmt::format("Der Agent konnte auf dem Zielserver nicht gestartet werden (SSH-Exit-Code {}).", exitCode);
}

// ---- the bootstrap ----

Result<std::unique_ptr<Channel>> connectSSH(const ConnSpec& spec, ConnectStop* stop) {
  // The own program is the agent nearly every server asks for, and it is
  // read (or, without the build's stream, compressed) on first use: that
  // happens while ssh logs in instead of after the server has named its
  // machine. The wait for it at the end
  // only matters when the connection fails before the agent is needed.
  // A kept agent is recognised by its digest, which is taken then as well.
  std::future<void> ownAgent;
  if (!ownArchitecture().empty())
    ownAgent = std::async(std::launch::async | std::launch::deferred, [keep = spec.keepAgent] {
      auto blob = agentBlob(ownArchitecture());
      if (keep && blob) (void)agentDigest(*blob);
    });
  return connectSSH(spec, agentBlob, stop);
}

Result<std::unique_ptr<Channel>> connectSSH(const ConnSpec& spec, const AgentSource& agents, ConnectStop* stop) {
  std::string program = spec.sshCmd.empty() ? findSSH() : spec.sshCmd;
  if (program.empty())
    return fail(Error::plain(
        "Auf diesem Rechner wurde kein SSH-Programm gefunden.\n"
        "      Windows: \"OpenSSH-Client\" unter Einstellungen > Optionale Features installieren – oder den Modus "
        "\"Gegenstelle\" verwenden."));

  ChildSpec childSpec;
  childSpec.program = program;
  childSpec.args = sshArguments(spec);
  childSpec.input = ChildStdio::Pipe;
  childSpec.output = ChildStdio::Pipe;
  // ssh's prompts and complaints reach the operator, except in the app,
  // where nobody reads this process's error output: there they are kept
  // for the failure message.
  childSpec.error = spec.gui ? ChildStdio::Pipe : ChildStdio::Inherit;
  auto started = ChildProcess::start(childSpec);
  if (!started) return fail(Error::plain("SSH konnte nicht gestartet werden: " + started.error().text()));
  std::unique_ptr<ChildProcess> child = std::move(*started);
  auto input = child->takeInput();
  auto output = child->takeOutput();
  if (!input || !output) return fail(Error::plain("SSH konnte nicht gestartet werden: " + errnoText(EMFILE)));
  auto stream = std::make_shared<MarkerStream>(std::move(output), std::move(input));
  std::unique_ptr<ErrorTail> errors;
  if (spec.gui) errors = std::make_unique<ErrorTail>(child->takeError());
  auto link = std::make_shared<SshLink>(std::move(child), stream, std::move(errors));
  // Killing ssh ends every wait below, and the Hello exchange after it.
  if (stop) stop->arm([weak = std::weak_ptr<SshLink>(link)] {
    if (auto live = weak.lock()) live->kill();
  });

  auto failure = [&](std::string_view line) {
    int code = link->cleanup(false);
    std::string message = sshFailure(line, code, spec);
    if (link->errors()) {
      std::string said = link->errors()->finish();
      if (!said.empty()) {
        if (std::size_t at = message.find(kDetailsClause); at != std::string::npos)
          message = message.substr(0, at) + "." + message.substr(at + kDetailsClause.size());
        message += tr(" SSH meldet: ", " SSH says: ");
        message += said;
      }
    }
    return fail(Error::plain(std::move(message)));
  };
  // A write fails when the server side has gone; what it said before going
  // is still in ssh's output and names the cause better than the write.
  auto failureAfterWrite = [&]() {
    static constexpr std::array<std::string_view, 1> errOnly{"KV-ERR "};
    auto line = readMarkerLine(*stream, errOnly);
    return failure(line ? *line : "");
  };

  static constexpr std::array<std::string_view, 2> helloMarkers{"KV-HELLO ", "KV-ERR "};
  auto hello = readMarkerLine(*stream, helloMarkers);
  if (!hello) return failure("");
  if (hello->starts_with("KV-ERR")) return failure(*hello);
  auto words = fields(*hello);
  if (words.size() < 3) return failure("unerwartete Antwort des Zielservers");
  if (words[1] != "Linux") {
    (void)link->cleanup(true);
    return fail(Error::plain(
        fmt::format("Der SSH-Modus unterstützt als Gegenseite nur Linux (gefunden: {}).\n"
                    "      Für Windows-Gegenseiten bitte den Modus \"Gegenstelle\" verwenden.",
                    words[1])));
  }
  std::string_view arch = agentArchitecture(words[2]);
  Result<std::string_view> agent = arch.empty() ? fail(Error::plain("")) : agents(arch);
  if (!agent) {
    (void)link->cleanup(true);
    return fail(Error::plain(fmt::format(
        "Der Zielserver hat die Prozessor-Architektur {} – dafür ist kein Agent enthalten (unterstützt: x86_64, "
        "aarch64).\n      Alternative: Kovanta dort starten und den Modus \"Gegenstelle\" verwenden.",
        quotedText(words[2]))));
  }

  auto upload = [&] { return stream->writeAll(fmt::format("{}\n", agent->size())) && stream->writeAll(*agent); };
  if (spec.keepAgent) {
    // The kept copy runs when it is this agent; otherwise the server asks
    // for the upload.
    auto digest = agentDigest(*agent);
    if (!digest) {
      (void)link->cleanup(true);
      return fail(digest.error());
    }
    if (!stream->writeAll(*digest + "\n")) return failureAfterWrite();
    static constexpr std::array<std::string_view, 3> keptMarkers{kAgentLinePrefix, "KV-SEND", "KV-ERR "};
    auto answer = readMarkerLine(*stream, keptMarkers);
    if (!answer) return failure("");
    if (answer->starts_with("KV-ERR")) return failure(*answer);
    if (answer->starts_with("KV-SEND") && !upload()) return failureAfterWrite();
    if (answer->starts_with(kAgentLinePrefix))
      return std::make_unique<Channel>(stream, "ssh:" + spec.sshTarget, [link] { (void)link->cleanup(true); });
  } else if (!upload()) {
    return failureAfterWrite();
  }

  static constexpr std::array<std::string_view, 2> agentMarkers{kAgentLinePrefix, "KV-ERR "};
  auto started_line = readMarkerLine(*stream, agentMarkers);
  if (!started_line) return failure("");
  if (started_line->starts_with("KV-ERR")) return failure(*started_line);

  return std::make_unique<Channel>(stream, "ssh:" + spec.sshTarget, [link] { (void)link->cleanup(true); });
}

}  // namespace kv
