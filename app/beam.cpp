/*
 * Builds the shell command that starts a small Python loader on a server, and plays the app's half
 * of the conversation with it. loaderCommand fills the placeholders of the program text; beamAgent
 * connects, waits for the greeting, picks the agent for the machine named there and sends a header
 * followed by the agent. Both halves must agree on that header, 8 bytes of big-endian length and a
 * 32-byte HMAC-SHA256, and on the normalized form of the key.
 */
#include "app/beam.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "core/lang.hpp"
#include "core/stream.hpp"
#include "net/agent_blob.hpp"
#include "net/key.hpp"
#include "net/socket.hpp"
#include "net/transport.hpp"
#include "sys/deadline.hpp"

namespace kv {

namespace {

// The loader's program. It must need nothing but python3's standard
// library. The key is only in this text, which reaches python3 on its
// standard input, and in the agent's environment; the header has 10 s to
// arrive, so that an idle caller cannot hold the single waiting place.
constexpr std::string_view kLoaderProgram = R"PY(import socket, hmac, gzip, os, tempfile, platform, time
K = b'@KEY@'
P = @PORT@
def take(c, n, until):
    b = bytearray()
    while len(b) < n:
        if until is None:
            c.settimeout(60)
        else:
            left = until - time.monotonic()
            if left <= 0:
                raise OSError('timeout')
            c.settimeout(left)
        d = c.recv(min(n - len(b), 1 << 20))
        if not d:
            raise OSError('closed')
        b += d
    return bytes(b)
if socket.has_dualstack_ipv6():
    s = socket.create_server(('', P), family=socket.AF_INET6, backlog=1, dualstack_ipv6=True)
else:
    s = socket.create_server(('', P), backlog=1)
print('Kovanta: @WAITING@ (Port ' + str(P) + ') ...', flush=True)
while True:
    c, a = s.accept()
    try:
        c.settimeout(60)
        c.sendall(b'KV-LOADER ' + platform.machine().encode() + b'\n')
        h = take(c, 40, time.monotonic() + 10)
        n = int.from_bytes(h[:8], 'big')
        if n <= 1 << 26:
            d = take(c, n, None)
            if hmac.compare_digest(hmac.new(K, d, 'sha256').digest(), h[8:]):
                p = gzip.decompress(d)
                c.sendall(b'OK\n')
                c.close()
                break
    except Exception:
        pass
    c.close()
s.close()
e = dict(os.environ)
e['KV_KEY'] = '@PRETTY@'
for f in (tempfile.gettempdir(), '/var/tmp', os.path.expanduser('~')):
    x = None
    try:
        fd, x = tempfile.mkstemp(prefix='.kv-agent-', dir=f)
        with os.fdopen(fd, 'wb') as w:
            w.write(p)
        os.chmod(x, 0o700)
        os.execve(x, [x, 'agent', '--port', str(P), '--self-delete'@LANG@], e)
    except Exception:
        if x:
            try:
                os.unlink(x)
            except Exception:
                pass
print('Kovanta: @FAILED@', flush=True)
)PY";

// The end of the here-document; the program has no line like it.
constexpr std::string_view kHereEnd = "KV_LOADER_END";

// The search goes on behind the inserted text, so a replacement that contains `what` itself is not
// replaced again. `what` must not be empty: it would match at every position and the loop would
// not end.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Reads one line of at most `limit` bytes, without its line feed.
Result<std::string> readLine(ByteStream& stream, std::size_t limit) {
  // Reading byte by byte leaves everything behind the line feed in the stream for the next reader.
  std::string line;
  char c = 0;
  // The line feed has to come within the limit: with 256, a line of 255 bytes still passes, while
  // a 256th byte that is no line feed leads to the error.
  while (line.size() < limit) {
    KV_TRY(readFull(stream, std::span<char>(&c, 1)));
    if (c == '\n') return line;
    line += c;
  }
  return fail(Error::plain("line too long"));
}

// The result points into the caller's text, which must outlive it. A text of nothing but blanks
// becomes empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// An empty result means that there is no agent for the machine; beamAgent turns it into its error.
// The comparison is exact, so "AMD64" gives an empty result too.
std::string_view agentArchitecture(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return {};
}

}  // namespace

std::string loaderCommand(std::string_view token, int port) {
  std::string program(kLoaderProgram);
  // The loader checks the MAC with the normalized key, the same form beamAgent signs with; the
  // started agent gets the pretty form through KV_KEY.
  replaceAll(program, "@KEY@", normalizeKey(token));
  replaceAll(program, "@PORT@", std::to_string(port));
  // The translated texts land inside single-quoted Python strings, so they must hold no single
  // quote and no backslash.
  replaceAll(program, "@WAITING@", tr("warte auf die App", "waiting for the app"));
  replaceAll(program, "@PRETTY@", prettyKey(token));
  // The placeholder stands directly behind the last argument, so the inserted text brings its own
  // comma.
  replaceAll(program, "@LANG@", isEnglish() ? ", '--lang', 'en'" : "");
  replaceAll(program, "@FAILED@", tr("der Agent konnte nicht gestartet werden", "the agent could not be started"));
  // The quotes round the end word keep the shell from expanding anything in the program. The
  // program ends with a line feed, which puts the closing word on a line of its own.
  return fmt::format("sudo python3 - <<'{}'\n{}{}\n", kHereEnd, program, kHereEnd);
}

// Up to the greeting, a failure returns the untouched outcome, and the caller goes on to a direct
// connection. Once beamed is set, failures go into status instead.
BeamOutcome beamAgent(const std::string& host, int port, std::string_view key, const AgentSource& agents,
                      const BeamLimits& limits) {
  BeamOutcome out;
  auto conn = tcpConnect(host, port, limits.connect);
  if (!conn) return out;
  std::shared_ptr<ByteStream> stream = conn->stream;
  // Closed on every way out.
  struct Closer {
    // A reference is enough, because closer is declared after stream and so destroyed before it.
    std::shared_ptr<ByteStream>& s;
    ~Closer() { s->close(); }
  } closer{stream};

  std::string line;
  {
    // An agent that listens itself says nothing before the client speaks.
    Deadline greeting(stream, limits.greeting);
    auto first = readLine(*stream, 256);
    greeting.cancel();
    // expired is asked as well, so a greeting that came in just as the time ran out counts as
    // none.
    if (!first || greeting.expired() || !first->starts_with("KV-LOADER ")) return out;
    line = std::move(*first);
  }
  out.beamed = true;
  // The prefix "KV-LOADER " is ten characters long, so "KV-LOADER x86_64" leaves "x86_64".
  const std::string machine(trimmed(std::string_view(line).substr(10)));
  const std::string_view arch = agentArchitecture(machine);
  // Starts as a failure, so that an unknown architecture and a source without a fitting agent meet
  // in the same error below.
  Result<std::string_view> blob = fail(Error::plain("no agent"));
  if (!arch.empty()) blob = agents ? agents(arch) : agentBlob(arch);
  if (!blob) {
    out.status = fail(Error::plain(
        trf("Der Server hat die Prozessor-Architektur \"{}\" – dafür ist kein Agent enthalten (unterstützt: x86_64, "
            "aarch64).",
            "The server's CPU architecture is \"{}\" – no agent is included for it (supported: x86_64, aarch64).",
            machine)));
    return out;
  }

  const std::string secret = normalizeKey(key);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  // The loader checks the MAC over the bytes as they travel and only then unpacks them with gzip,
  // so an agent source has to deliver gzip data.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(blob->data()), blob->size(), mac, &macLength);
  std::string header(8, '\0');
  const auto length = static_cast<std::uint64_t>(blob->size());
  // Highest byte first, as the loader's from_bytes reads it: for 1000 bytes the last two steps
  // give 3 and 232, the six before them 0. The loader drops a length above 1 << 26, which is 64
  // MiB.
  for (int i = 0; i < 8; ++i) header[static_cast<std::size_t>(i)] = static_cast<char>(length >> (56 - 8 * i));
  header.append(reinterpret_cast<const char*>(mac), macLength);

  // Lives until the function returns, so the one time limit covers both the sending and the wait
  // for the answer.
  Deadline pushing(stream, limits.push);
  if (auto written = stream->writeAll2(header, *blob); !written) {
    out.status = fail(Error::plain(trf("Der Agent konnte nicht zum Server geschickt werden ({}).",
                                       "The agent could not be sent to the server ({}).",
                                       cleanNetErr(written.error()))));
    return out;
  }
  auto answer = readLine(*stream, 256);
  // The loader sends OK only after the MAC matched and the data unpacked. Otherwise it closes the
  // connection and waits for the next caller, which shows here as a failed read.
  if (!answer || trimmed(*answer) != "OK") {
    out.status = fail(Error::plain(std::string(
        tr("Der Server hat den Agenten nicht angenommen. Stimmt das Token? Bitte den Befehl neu kopieren und noch "
           "einmal einfügen.",
           "The server did not accept the agent. Is the token correct? Copy the command again and paste it once "
           "more."))));
  }
  return out;
}

}  // namespace kv
