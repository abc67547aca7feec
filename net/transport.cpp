/*
 * Parses addresses into connection targets and opens the channel to the other side. A ConnSpec
 * goes through openRemote, either directly over TCP, TLS and the pairing or over SSH; both ways
 * end in handshakeRemote, which exchanges hellos and yields a Remote. A Remote owns its channel
 * and heartbeat and handles one request at a time, reading frames until the reply is in. During
 * TLS and pairing a connection that breaks off stays a ConnLost error, so callers can tell it from
 * a timeout.
 */
#include "net/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "agent/agent.hpp"
#include "core/lang.hpp"
#include "core/text.hpp"
#include "core/visible.hpp"
#include "net/auth.hpp"
#include "net/socket.hpp"
#include "net/ssh.hpp"
#include "net/tls.hpp"
#include "sync/records.hpp"
#include "sys/deadline.hpp"
#include "sys/errors.hpp"

namespace kv {
namespace {

// Host and port at the last colon, IPv6 in brackets; nullopt when the text
// is not of that shape.
std::optional<std::pair<std::string_view, std::string_view>> splitAtPort(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t hostStart = 0, hostEnd = 0;
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    // The closing bracket must stand right before the last colon: "[::1]:80" has them at 4 and 5,
    // while in "[::1]" the last colon is at 2 and there is no port to split off.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = text.substr(1, close - 1);
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    host = text.substr(0, colon);
    // A second colon without brackets means a bare IPv6 address such as "fe80::1", which the
    // caller takes whole as the host.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (text.find('[', hostStart) != std::string_view::npos) return std::nullopt;
  if (text.find(']', hostEnd) != std::string_view::npos) return std::nullopt;
  return std::pair{host, text.substr(colon + 1)};
}

// Five digits at most keep the value at 99999 or below, so int cannot overflow; leading zeros
// pass, "00080" is 80.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

Error versionMismatch() {
  return Error::plain(
      std::string(tr("Die Kovanta-Versionen passen nicht zusammen – bitte auf beiden Servern dieselbe Version verwenden.",
                     "The Kovanta versions do not match – please use the same version on both servers.")));
}

}  // namespace

// Text without a port to split off is taken as a host with defaultPort, its outer brackets
// removed: "[::1]" gives "::1". A colon with nothing after it does not fall back: "host:" splits,
// and the empty port is refused.
Result<HostPort> splitHostPort(std::string_view text, int defaultPort) {
  std::string_view trimmed = trimSpace(text);
  auto split = trimmed.empty() ? std::nullopt : splitAtPort(trimmed);
  if (!split) {
    std::string_view bare = trimmed;
    while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
    while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
    if (bare.empty() || bare.find_first_of(" /\\") != std::string_view::npos)
      return fail(Error::plain("ungültige Adresse: " + quotedText(trimmed)));
    return HostPort{std::string(bare), defaultPort};
  }
  auto port = parsePort(split->second);
  if (!port) return fail(Error::plain("ungültiger Port: " + quotedText(split->second)));
  if (split->first.empty()) return fail(Error::plain("Adresse fehlt"));
  return HostPort{std::string(split->first), *port};
}

Result<PeerAddress> parsePeer(std::string_view text) {
  std::string_view rest = trimSpace(text);
  std::string_view key;
  bool scheme = rest.size() >= 5 && std::equal(rest.begin(), rest.begin() + 5, std::string_view("kv://").begin(),
                                                [](char a, char b) { return lowerAscii(a) == b; });
  if (scheme) {
    rest.remove_prefix(5);
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      key = rest.substr(slash + 1);
      rest = rest.substr(0, slash);
    }
  }
  auto hp = KV_TRY(splitHostPort(rest, kDefaultPort));
  return PeerAddress{std::move(hp.host), hp.port, std::string(key)};
}

Result<SSHTarget> parseSSHTarget(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty() || t.front() == '-' || t.find_first_of(" \t'\"") != std::string_view::npos)
    return fail(Error::plain("ungültiges SSH-Ziel: " + quotedText(t) + " (erwartet: benutzer@server)"));
  std::string_view user;
  std::string_view hostPort = t;
  // The last @ ends the user name, so "a@b@srv:2222" gives user a@b, host srv and port 2222.
  if (auto at = t.rfind('@'); at != std::string_view::npos) {
    user = t.substr(0, at);
    hostPort = t.substr(at + 1);
  }
  auto hp = KV_TRY(splitHostPort(hostPort, 0));
  // The test above sees only the start of the whole text; the host of "user@-x" shows its dash
  // only after the split.
  if (hp.host.starts_with('-')) return fail(Error::plain("ungültiges SSH-Ziel: " + quotedText(t)));
  std::string target = user.empty() ? hp.host : std::string(user) + "@" + hp.host;
  return SSHTarget{std::move(target), hp.port};
}

std::string describe(const ConnSpec& spec) {
  if (spec.mode == ConnMode::Ssh) {
    if (spec.sshPort < 1 || spec.sshPort == 22) return "SSH " + spec.sshTarget;
    return fmt::format("SSH {} (Port {})", spec.sshTarget, spec.sshPort);
  }
  return "Kovanta-Gegenstelle " + joinHostPort(spec.host, spec.port);
}

// Goes down the causes through ConnLost and Reported wrappers to the error that says what
// happened. A fault remembered by TlsStream, for example, is a ConnLost around a "TLS: ..." error,
// and that inner text is returned; a system error gives the text of its errno.
std::string cleanNetErr(const Error& err) {
  const Error* inner = &err;
  while ((inner->kind() == ErrorKind::ConnLost || inner->kind() == ErrorKind::Reported) && inner->cause())
    inner = inner->cause();
  if (inner->kind() == ErrorKind::System) return errnoText(inner->sysErrno());
  return inner->text();
}

Result<std::unique_ptr<Channel>> dialDirect(const std::string& host, int port, std::string_view key,
                                            DialLimits limits) {
  std::string address = joinHostPort(host, port);
  auto conn = tcpConnect(host, port, limits.connect);
  if (!conn) {
    return fail(Error::plain(trf("Keine Verbindung zu {} möglich ({}).\n      Läuft dort der Kovanta-Agent und ist der "
                                 "Port in der Firewall offen?",
                                 "Cannot reach {} ({}).\n      Is the Kovanta agent running there, and is the port open "
                                 "in the firewall?",
                                 address, cleanNetErr(conn.error()))));
  }
  return clientHandshake(std::move(conn->stream), key, address, limits);
}

// One deadline spans TLS and pairing. The kind of error tells the cases apart: ConnLost when the
// connection broke off in time, Plain when the deadline ran out or the TLS answer was wrong; other
// errors of authClient pass unchanged.
Result<std::unique_ptr<Channel>> clientHandshake(std::shared_ptr<ByteStream> connection, std::string_view key,
                                                 const std::string& label, DialLimits limits) {
  Deadline deadline(connection, limits.handshake);
  // A deadline that cut the conversation is the reason, not the closed stream it left.
  auto reason = [&](const Error& err) {
    return deadline.expired() ? sysError(kErrTimedOut, "read") : err;
  };
  // A connection that breaks off while it is being set up is lost like any
  // other, and is tried again like any other: no answer at all is no sign
  // that the other side is not a Kovanta agent.
  auto cutShort = [&](const Error& err) {
    const Error* inner = &err;
    while (inner->kind() == ErrorKind::ConnLost && inner->cause()) inner = inner->cause();
    if (inner->kind() == ErrorKind::ConnLost)
      return Error::connLost(Error::plain(std::string(tr("während des Verbindungsaufbaus", "while connecting"))));
    return Error::connLost(Error::plain(trf("während des Verbindungsaufbaus: {}", "while connecting: {}",
                                            cleanNetErr(err))));
  };
  auto tls = TlsStream::connect(connection);
  if (!tls) {
    connection->close();
    if (tls.error().kind() == ErrorKind::ConnLost && !deadline.expired()) return fail(cutShort(tls.error()));
    return fail(Error::plain(trf("{} antwortet nicht wie ein Kovanta-Agent ({})", "{} does not answer like a Kovanta agent ({})",
                                 label, cleanNetErr(reason(tls.error())))));
  }
  auto channel = std::make_unique<Channel>(*tls, label);
  auto st = authClient(*channel, **tls, key);
  deadline.cancel();
  // A deadline that ran out just as the pairing succeeded may have cut the connection. Success
  // becomes ConnLost here, which the branch below reports as a timeout, so no dead channel is
  // returned.
  if (st && deadline.expired()) st = fail(Error::connLost());
  if (!st) {
    channel->close();
    const Error& err = st.error();
    if (err.kind() == ErrorKind::ConnLost && !deadline.expired()) return fail(cutShort(err));
    if (err.kind() == ErrorKind::ConnLost)
      return fail(Error::plain(fmt::format("Anmeldung an {} fehlgeschlagen: {}", label, reason(err).text())));
    return fail(err);
  }
  return channel;
}

// Members are initialised in the order of their declaration, so heartbeat_ has to be declared
// after channel_ and peer_, which it reads.
Remote::Remote(std::unique_ptr<Channel> channel, Hello peer)
    : channel_(std::move(channel)),
      peer_(std::move(peer)),
      heartbeat_(std::make_unique<Heartbeat>(*channel_, peer_.keepAlive)) {}

// Ends the conversation held so far before taking over the other. The channel object stays where
// it is on the heap, and the source is left with a null channel_, so its own close() does nothing.
Remote& Remote::operator=(Remote&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
    peer_ = std::move(other.peer_);
    heartbeat_ = std::move(other.heartbeat_);
  }
  return *this;
}

Remote::~Remote() { close(); }

std::string Remote::label() const { return peer_.host.empty() ? "Gegenseite" : peer_.host; }

// Can be called again, as the destructor does: a null channel_ ends it at once. A quit frame that
// cannot be sent does not stop the closing.
void Remote::close() {
  if (!channel_) return;
  if (channel_->sendMsg(kFrameQuit, EmptyMsg{})) (void)channel_->flush();
  channel_->close();
  // Built on the channel, so destroyed before it.
  heartbeat_.reset();
  channel_.reset();
}

Result<StatRes> Remote::stat(const std::string& path) {
  KV_TRY(channel_->sendMsg(kFrameStat, StatReq{path}));
  return recvAs<StatRes>(*channel_, kFrameStatReply);
}

Result<ProbeRes> Remote::probe() {
  KV_TRY(channel_->sendMsg(kFrameProbe, EmptyMsg{}));
  return recvAs<ProbeRes>(*channel_, kFrameProbeReply);
}

// Progress frames may come in any number before the reply. They are read even without a progress
// object, since the reply lies behind them, and one that does not decode is dropped.
Result<ScanRes> Remote::scan(Progress* progress, const ScanReq& request) {
  KV_TRY(channel_->sendMsg(kFrameScan, request));
  while (true) {
    Frame frame = KV_TRY(channel_->recv());
    switch (frame.type) {
      case kFrameScanProgress:
        if (progress) {
          ScanProg prog;
          if (json::decodeInto(frame.payload, prog)) {
            progress->scanned(prog.files, prog.bytes);
          }
        }
        break;
      case kFrameScanReply:
        return decode<ScanRes>(frame.payload);
      case kFrameError:
        return fail(remoteFromPayload(frame.payload));
      default:
        return fail(errProto("unerwartete Antwort bei der Analyse", "unexpected reply to the analysis"));
    }
  }
}

// An empty payload, one that does not decode and a blank message all give "unknown error".
Error remoteErr(std::string_view payload) {
  ErrMsg report;
  if (payload.empty() || !json::decodeInto(payload, report) || report.msg.empty())
    return Error::remote(std::string(tr("unbekannter Fehler", "unknown error")));
  return Error::remote(std::move(report.msg));
}

Result<ListRes> Remote::list(const std::string& path) {
  KV_TRY(channel_->sendMsg(kFrameList, ListReq{path}));
  return recvAs<ListRes>(*channel_, kFrameListReply);
}

Result<DBListRes> Remote::dbList(const DBCreds& creds) {
  KV_TRY(channel_->sendMsg(kFrameDatabaseList, DBListReq{creds}));
  return recvAs<DBListRes>(*channel_, kFrameDatabaseListReply);
}

// Works like scan, with log lines in place of progress; logLine runs in the calling thread between
// two reads and may be empty.
Result<DBInstallRes> Remote::dbInstall(bool pma, const std::function<void(const std::string&)>& logLine) {
  KV_TRY(channel_->sendMsg(kFrameInstallRequest, DBInstallReq{pma}));
  while (true) {
    Frame frame = KV_TRY(channel_->recv());
    switch (frame.type) {
      case kFrameInstallLog: {
        // A line that does not decode is only a lost line of the setup's output.
        LogItem item;
        if (json::decodeInto(frame.payload, item) && logLine) logLine(item.text);
        break;
      }
      case kFrameInstallResult:
        return decode<DBInstallRes>(frame.payload);
      case kFrameError:
        return fail(remoteErr(frame.payload));
      default:
        return fail(errProto("unerwartete Antwort bei der Installation", "unexpected reply during the installation"));
    }
  }
}

// Sends its own hello before waiting for the peer's. Both steps sit in one lambda, so KV_TRY
// leaves only the lambda and a failure of either closes the channel below.
Result<Remote> handshakeRemote(std::unique_ptr<Channel> channel) {
  auto peer = [&]() -> Result<Hello> {
    KV_TRY(channel->sendMsg(kFrameHello, makeHello(nullptr)));
    return recvAs<Hello>(*channel, kFrameHello);
  }();
  if (!peer) {
    channel->close();
    return fail(std::move(peer).error());
  }
  // Versions must be equal; there is no negotiation. The channel is closed before a Remote exists,
  // so no quit frame goes out and no heartbeat is made.
  if (peer->proto != kProtoVersion) {
    channel->close();
    return fail(versionMismatch());
  }
  return Remote(std::move(channel), std::move(*peer));
}

// stop reaches only the SSH path; the direct one runs with the default limits of dialDirect.
Result<Remote> openRemote(const ConnSpec& spec, ConnectStop* stop) {
  if (spec.mode == ConnMode::Ssh) return handshakeRemote(KV_TRY(connectSSH(spec, stop)));
  auto channel = KV_TRY(dialDirect(spec.host, spec.port, spec.key));
  return handshakeRemote(std::move(channel));
}

}  // namespace kv
