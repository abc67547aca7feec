// The listening peer: a TCP port where callers prove the pairing key over
// TLS and are then served the agent's request protocol within an access
// policy, each caller on a thread of its own. It reports event lines and
// which transfer is running; the banner, the live progress line and the
// commands listen and agent that show them are the front end's (cli/listen).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/policy.hpp"
#include "net/key.hpp"
#include "net/socket.hpp"
#include "net/tls.hpp"

namespace kv {

class ProgressCounters;

inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// Callers still in the TLS handshake or the pairing exchange at one time,
// each on a thread of its own: so many and no more, so that a flood of
// connections cannot use up the process's threads and memory. When all are
// taken, the caller that has waited longest gives way to the newcomer: an
// owner who can prove the key needs a slot only for a moment and so always
// gets through.
inline constexpr std::size_t kMaxPendingCallers = 1024;
// The slots one source (an IPv4 address, an IPv6 /64) may hold; its next
// caller takes the place of its own oldest. One host alone can then never
// push anyone else out; it takes 64 hosts to fill the slots. A small office
// behind one address rarely pairs more than a few clients at once.
inline constexpr std::size_t kMaxPendingPerSource = 16;
// A caller that does not finish the TLS handshake, and then the pairing
// exchange, within these is cut. Each takes a round trip or two when
// honest; the separate limits keep a slot from being held for both.
inline constexpr auto kTlsAcceptLimit = std::chrono::seconds(10);
inline constexpr auto kPairingLimit = std::chrono::seconds(10);
// Callers turned away and failed proofs are said on the screen at most this
// often, as one line each with a count and the source seen most.
inline constexpr auto kRejectReportPeriod = std::chrono::minutes(1);

// The bounds above for one server; a test makes them small.
struct ListenLimits {
  std::size_t pendingCallers = kMaxPendingCallers;
  std::size_t pendingPerSource = kMaxPendingPerSource;
  std::chrono::steady_clock::duration tlsAccept = kTlsAcceptLimit;
  std::chrono::steady_clock::duration pairing = kPairingLimit;
  std::chrono::steady_clock::duration reportPeriod = kRejectReportPeriod;
};

struct ListenCfg {
  std::string bind;  // empty: all addresses
  int port = kDefaultPort;  // 0: the system chooses
  std::string key;   // any form
  std::string root;  // jail folder; empty: no restriction
  bool allowSend = true;
  bool allowRecv = true;
  bool once = false;   // stop after the first session that says goodbye
  bool agent = false;  // agent mode: the banner addressed to the app user
  ListenLimits limits{};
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

// The grouping of callers for their share of the pairing slots and for the
// screen's tally: an IPv4 address as it is, an IPv6 address as its /64
// ("2001:db8:1:2::/64"), since one host commonly holds a whole /64; any
// other label (a hub link's) as it is. Takes the remote address with or
// without its port.
[[nodiscard]] std::string callerSource(std::string_view address);

// Counts events within one report period and which source caused the most,
// in bounded memory however many sources there are: a few counters that the
// newest source takes over from the least counted when all are in use, so
// a source that causes most of the events is always among them.
class SourceTally {
 public:
  void add(const std::string& source);
  [[nodiscard]] std::uint64_t count() const { return count_; }
  [[nodiscard]] std::string top() const;  // empty when nothing was counted
  void clear();

 private:
  static constexpr std::size_t kCounters = 32;
  std::uint64_t count_ = 0;
  std::vector<std::pair<std::string, std::uint64_t>> counters_;
};

// Threads: serve() runs on one thread and starts one handler thread per
// caller that gets a pairing slot, plus one that says the tallies; close(), abort(), port(), active() and say() are safe from any.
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
  [[nodiscard]] std::shared_ptr<ProgressCounters> active() const;

  [[nodiscard]] const ListenCfg& cfg() const { return cfg_; }
  [[nodiscard]] const Policy& policy() const { return policy_; }

 private:
  friend Result<std::unique_ptr<Server>> newServer(ListenOutput& out, ListenCfg cfg);
  friend Result<std::unique_ptr<Server>> startServer(ListenOutput& out, ListenCfg cfg);
  Server(ListenOutput& out, ListenCfg cfg, Policy policy, std::shared_ptr<const TlsServerConfig> tls);

  // A caller that holds a pairing slot. cut: closed to make room or by
  // close(); its slot is free once its handler has let go of it.
  struct Pending {
    std::shared_ptr<ByteStream> stream;
    std::string source;
    bool cut = false;
  };
  using Slot = std::list<Pending>::iterator;

  // Gives a new caller a pairing slot, cutting the oldest caller of its
  // source, or the oldest of all when every slot is held, and waiting until
  // that one has let go. None when the server is closing or no slot frees.
  std::optional<Slot> admit(const std::shared_ptr<ByteStream>& stream, const std::string& source);
  // The caller proved the key: its slot becomes a session. False when it was
  // cut meanwhile or the server is aborting.
  bool promote(Slot slot);
  void release(Slot slot);  // a caller that did not become a session
  void endSession(const std::shared_ptr<ByteStream>& stream);
  void cutLocked(Pending& caller);  // REQUIRES: streamsMu_ held
  // Serves a caller that holds a slot, on the calling thread; held is
  // emptied when the slot became a session, else the caller releases it.
  void serveCaller(const std::shared_ptr<ByteStream>& stream, const std::string& label, const std::string& source,
                   std::optional<Slot>& held);
  void setActive(const std::shared_ptr<ProgressCounters>& progress);
  void clearActive(const std::shared_ptr<ProgressCounters>& progress);
  void spawnHandler(Connection connection, std::string source, Slot slot);
  void reapFinished();  // REQUIRES: threadsMu_ held

  // The screen's tally of callers turned away and of failed proofs.
  void noteTurnedAway(const std::string& source);
  void noteWrongKey(const std::string& source, const std::string& label);
  // Says the period's tallies once the period is over, or at once (force).
  void reportRejections(bool force);

  ListenOutput& out_;
  const ListenCfg cfg_;
  const Policy policy_;
  const std::shared_ptr<const TlsServerConfig> tls_;
  const Secret secret_;
  std::unique_ptr<TcpListener> listener_;  // set by startServer before serve()

  // The running transfer's Progress: set by a session's start, cleared by
  // its end only while it is still its own.
  mutable std::mutex activeMu_;
  std::shared_ptr<ProgressCounters> active_;  // GUARDED_BY(activeMu_)
  std::atomic<bool> closing_{false};

  std::mutex streamsMu_;
  std::condition_variable slotFreed_;
  std::list<Pending> pending_;                                 // GUARDED_BY(streamsMu_), oldest first
  std::unordered_map<std::string, std::size_t> perSource_;     // GUARDED_BY(streamsMu_), callers not cut
  std::unordered_map<ByteStream*, std::shared_ptr<ByteStream>> sessions_;  // GUARDED_BY(streamsMu_)
  bool aborted_ = false;  // GUARDED_BY(streamsMu_)

  std::mutex reportMu_;
  std::optional<std::chrono::steady_clock::time_point> reportSince_;  // GUARDED_BY(reportMu_)
  SourceTally turnedAway_;      // GUARDED_BY(reportMu_)
  SourceTally wrongKeys_;       // GUARDED_BY(reportMu_), beyond the period's first
  bool wrongKeySaid_ = false;   // GUARDED_BY(reportMu_): the period's first, said at once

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
