// Reaching the other server from the controlling side: how a connection is
// specified (ConnSpec) and read from the command line, the direct TCP/TLS
// client with the pairing exchange, the Hello exchange every connection
// ends with, and Remote, the controller's handle on a connected peer.
// Nothing here prints; every failure is an error value with the text the
// operator is to see.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/work.hpp"
#include "core/channel.hpp"
#include "core/heartbeat.hpp"
#include "core/requests.hpp"
#include "net/conn_spec.hpp"
#include "net/connect_stop.hpp"
#include "net/key.hpp"

namespace kv {

class Progress;

inline constexpr auto kConnectTimeout = std::chrono::seconds(20);
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(20);

// How long a direct connection may take to open and to pair; a test makes
// them short.
struct DialLimits {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds handshake = kHandshakeTimeout;
};

// How to reach the other server.
struct HostPort {
  std::string host;
  int port = 0;
};
struct PeerAddress {
  std::string host;
  int port = 0;
  std::string key;  // as typed; empty when the text had none
};
struct SSHTarget {
  std::string target;
  int port = 0;  // 0: none given
};

[[nodiscard]] Result<HostPort> splitHostPort(std::string_view text, int defaultPort);
// A --peer value: kv://host:port/KEY, or host[:port].
[[nodiscard]] Result<PeerAddress> parsePeer(std::string_view text);
// An --ssh value: [user@]host[:port].
[[nodiscard]] Result<SSHTarget> parseSSHTarget(std::string_view text);
// One line for progress messages: "SSH root@host", "Kovanta-Gegenstelle host:47600".
[[nodiscard]] std::string describe(const ConnSpec& spec);

// The operating system's words for a network failure, without the operation,
// addresses and call name around them.
[[nodiscard]] std::string cleanNetErr(const Error& err);

// TCP to a listening peer, then clientHandshake.
[[nodiscard]] Result<std::unique_ptr<Channel>> dialDirect(const std::string& host, int port, std::string_view key,
                                                          DialLimits limits = {});
// TLS and the pairing exchange over an open connection, within the
// handshake limit. The channel owns the connection; on failure the
// connection is closed.
[[nodiscard]] Result<std::unique_ptr<Channel>> clientHandshake(std::shared_ptr<ByteStream> connection,
                                                               std::string_view key, const std::string& label,
                                                               DialLimits limits = {});

// The peer's report in an E frame's payload as a RemoteError; a report
// without words, or one that does not decode, says "unbekannter Fehler".
[[nodiscard]] Error remoteErr(std::string_view payload);

// A connected peer: its channel (owned) and its Hello. Closing sends the
// goodbye frame; a moved-from or closed Remote has no channel and closing it
// does nothing. Threads: one request at a time, and close() from the same
// thread; another thread cuts a running request short by closing the channel.
// A Heartbeat watches the channel while the Remote holds it: a connection
// that stops moving fails the running request as lost.
class Remote {
 public:
  Remote() = default;
  Remote(std::unique_ptr<Channel> channel, Hello peer);
  Remote(Remote&&) noexcept = default;
  Remote& operator=(Remote&& other) noexcept;
  ~Remote();

  [[nodiscard]] bool connected() const { return channel_ != nullptr; }
  [[nodiscard]] Channel& channel() { return *channel_; }
  [[nodiscard]] const Hello& peer() const { return peer_; }
  // The peer's host name, or "Gegenseite" when it has none.
  [[nodiscard]] std::string label() const;
  void close();

  [[nodiscard]] Result<StatRes> stat(const std::string& path);
  [[nodiscard]] Result<ProbeRes> probe();
  // With a Progress, the peer's scan progress lands in its scan counters.
  [[nodiscard]] Result<ScanRes> scan(Progress* progress, const ScanReq& request);
  [[nodiscard]] Result<ListRes> list(const std::string& path);
  [[nodiscard]] Result<DBListRes> dbList(const DBCreds& creds);
  // Sets up a database server; every line the setup reports on the way goes
  // to logLine (which may be empty).
  [[nodiscard]] Result<DBInstallRes> dbInstall(bool pma, const std::function<void(const std::string&)>& logLine);

 private:
  std::unique_ptr<Channel> channel_;
  Hello peer_;
  std::unique_ptr<Heartbeat> heartbeat_;  // watches *channel_
};

// The Hello exchange on a fresh channel; the channel is closed on failure.
[[nodiscard]] Result<Remote> handshakeRemote(std::unique_ptr<Channel> channel);
// Connects the way the ConnSpec names (SSH with a pushed agent, or directly
// to a listening peer) and exchanges Hellos. A stop, when given, ends an SSH
// attempt at once; a direct one ends within its own time limits.
[[nodiscard]] Result<Remote> openRemote(const ConnSpec& spec, ConnectStop* stop = nullptr);

}  // namespace kv
