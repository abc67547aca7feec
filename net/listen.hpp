// The listening peer: a TCP port where callers prove the pairing key over
// TLS and are then served the agent's request protocol within an access
// policy, each caller on a thread of its own. It reports event lines and
// which transfer is running; the banner, the live progress line and the
// commands listen and agent that show them are the front end's (cli/listen).
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/policy.hpp"
#include "net/key.hpp"
#include "net/socket.hpp"
#include "net/tls.hpp"

namespace kv {

class Progress;

inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// Callers still in the TLS handshake or the pairing exchange at one time;
// beyond this a new caller is turned away at once, so that a flood of
// connections cannot use up the process's threads and memory.
inline constexpr std::size_t kMaxPendingCallers = 1024;

struct ListenCfg {
  std::string bind;  // empty: all addresses
  int port = kDefaultPort;  // 0: the system chooses
  std::string key;   // any form
  std::string root;  // jail folder; empty: no restriction
  bool allowSend = true;
  bool allowRecv = true;
  bool once = false;   // stop after the first session that says goodbye
  bool agent = false;  // agent mode: the banner addressed to the app user
};

// Where the listening peer reports: its event lines and the end of the live
// line. The command line's UI stands behind it; tests and the hub link have
// their own. Called from any handler thread; implementations serialise.
class ListenOutput {
 public:
  virtual ~ListenOutput() = default;
  virtual void line(std::string_view text) = 0;
  virtual void endLive() = 0;
};

// Threads: serve() runs on one thread and starts one handler thread per
// caller; close(), abort(), port(), active() and say() are safe from any.
// The secret, TLS configuration and policy are read-only after construction.
class Server {
 public:
  ~Server();  // cuts the remaining callers and waits for their handlers

  // Accepts callers until closed, then waits for the running handlers.
  void serve();
  // Stops accepting and turns away callers not yet authenticated;
  // sessions that are running go on to their end. Idempotent.
  void close();
  // close() and cuts the running sessions too, so that serve() returns soon.
  void abort();
  [[nodiscard]] bool closing() const { return closing_.load(); }
  // The port bound, or the configured one when there is no TCP socket.
  [[nodiscard]] int port() const;
  // One event line: two blanks, the local time HH:MM:SS, two blanks, message.
  void say(std::string_view message);
  // Serves one caller over any byte stream, on the calling thread; the
  // connection is closed on every way out. remoteAddress labels the caller.
  void handle(Connection connection);
  // The Progress of the transfer that started last and is still running.
  [[nodiscard]] std::shared_ptr<Progress> active() const;

  [[nodiscard]] const ListenCfg& cfg() const { return cfg_; }
  [[nodiscard]] const Policy& policy() const { return policy_; }

 private:
  friend Result<std::unique_ptr<Server>> newServer(ListenOutput& out, ListenCfg cfg);
  friend Result<std::unique_ptr<Server>> startServer(ListenOutput& out, ListenCfg cfg);
  Server(ListenOutput& out, ListenCfg cfg, Policy policy, std::shared_ptr<const TlsServerConfig> tls);

  enum class Stage { Pairing, Session };
  // Registers a caller's stream; false when the server is closing or, for
  // a new caller, when too many are pairing already.
  bool track(const std::shared_ptr<ByteStream>& stream, Stage stage);
  void untrack(const std::shared_ptr<ByteStream>& stream);
  void setActive(const std::shared_ptr<Progress>& progress);
  void clearActive(const std::shared_ptr<Progress>& progress);
  void spawnHandler(Connection connection);
  void reapFinished();  // REQUIRES: threadsMu_ held

  ListenOutput& out_;
  const ListenCfg cfg_;
  const Policy policy_;
  const std::shared_ptr<const TlsServerConfig> tls_;
  const Secret secret_;
  std::unique_ptr<TcpListener> listener_;  // set by startServer before serve()

  // The running transfer's Progress: set by a session's start, cleared by
  // its end only while it is still its own.
  mutable std::mutex activeMu_;
  std::shared_ptr<Progress> active_;  // GUARDED_BY(activeMu_)
  std::atomic<bool> closing_{false};

  std::mutex streamsMu_;
  std::unordered_map<ByteStream*, std::pair<std::shared_ptr<ByteStream>, Stage>> streams_;  // GUARDED_BY(streamsMu_)
  std::size_t pairing_ = 0;  // GUARDED_BY(streamsMu_)
  bool aborted_ = false;     // GUARDED_BY(streamsMu_)

  // The handler threads: each moves itself to finished_ when it ends and is
  // joined by the next spawn or by serve()'s end.
  std::mutex threadsMu_;
  std::condition_variable threadEnded_;
  std::list<std::thread> threads_;                          // GUARDED_BY(threadsMu_)
  std::vector<std::list<std::thread>::iterator> finished_;  // GUARDED_BY(threadsMu_)
};

// Checks the key, builds the policy, a fresh certificate and the secret.
[[nodiscard]] Result<std::unique_ptr<Server>> newServer(ListenOutput& out, ListenCfg cfg);
// newServer and the TCP socket at cfg.bind and cfg.port.
[[nodiscard]] Result<std::unique_ptr<Server>> startServer(ListenOutput& out, ListenCfg cfg);

}  // namespace kv
