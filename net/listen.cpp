/*
 * Runs the listening peer: accepts TCP callers, has them prove the pairing key over TLS and serves
 * those that do. A connection passes from serve() or handle() through admit(), which takes a
 * pairing slot, to serveCaller(), where promote() turns the slot into a session; a caller that
 * gets no further gives its slot back through release(). Slots and sessions share streamsMu_,
 * handler threads threadsMu_, the rejection tallies reportMu_. Event lines are written with
 * streamsMu_ and reportMu_ free, since output may be slow.
 */
#include "net/listen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "agent/agent.hpp"
#include "core/channel.hpp"
#include "core/format.hpp"
#include "core/lang.hpp"
#include "net/auth.hpp"
#include "net/transport.hpp"
#include "sync/records.hpp"
#include "sys/deadline.hpp"

namespace kv {
namespace {

// The frames of the pairing exchange are small: a channel that does not yet
// trust its caller starts with small buffers and grows after the exchange.
constexpr std::size_t kPairingBuffer = 8 * 1024;

// Both variants fill the caller's own tm, so handler threads can format a time at once without
// sharing a static buffer. The two functions take their arguments in opposite order.
std::string clockText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// How long the acceptor waits for a cut caller's handler to let go of its
// slot: closing its stream makes its blocked read fail at once, but it may
// be in the pause after a wrong proof.
constexpr auto kSlotWait = std::chrono::seconds(3);
// How often serve()'s ticker looks whether a report period is over; a tally can thus appear about
// this much later than the period's end.
constexpr auto kReportTick = std::chrono::seconds(1);

}  // namespace

// Example: "2001:db8:1:2:aaaa::5" has its last 8 bytes zeroed and becomes "2001:db8:1:2::/64". A
// host without a colon, or one that does not parse as IPv6, is returned unchanged.
std::string callerSource(std::string_view address) {
  std::string host = hostOfAddress(address);
  if (host.find(':') == std::string::npos) return host;
  // inet_pton does not take a scope suffix such as "%eth0"; without a "%", find gives npos and
  // substr keeps the whole host.
  std::string bare = host.substr(0, host.find('%'));
  in6_addr a6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &a6) != 1) return host;
  std::memset(reinterpret_cast<unsigned char*>(&a6) + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, &a6, text, sizeof text)) return host;
  return std::string(text) + "/64";
}

// Each call raises the sum of the counters by exactly one, so that sum equals count_. Once all 32
// are in use the smallest is therefore at most count_ / 32, and a source that caused more than
// that share cannot have been displaced.
void SourceTally::add(const std::string& source) {
  ++count_;
  for (auto& [name, n] : counters_) {
    if (name == source) {
      ++n;
      return;
    }
  }
  if (counters_.size() < kCounters) {
    counters_.emplace_back(source, 1);
    return;
  }
  // The least counted gives way; the newcomer inherits its count, so no
  // counter ever says less than its source caused.
  auto least = std::min_element(counters_.begin(), counters_.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
  // With the least counter at 3, the newcomer takes it over and stands at 4: perhaps too high, but
  // not too low.
  least->first = source;
  ++least->second;
}

// On a tie the counter that comes first in the vector wins.
std::string SourceTally::top() const {
  auto most = std::max_element(counters_.begin(), counters_.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  return most == counters_.end() ? std::string() : most->first;
}

void SourceTally::clear() {
  count_ = 0;
  counters_.clear();
}

// The secret is derived from cfg_.key, not from the parameter, which has been moved from by then;
// this relies on cfg_ being declared before secret_.
Server::Server(ListenOutput& out, ListenCfg cfg, Policy policy, std::shared_ptr<const TlsServerConfig> tls)
    : out_(out), cfg_(std::move(cfg)), policy_(std::move(policy)), tls_(std::move(tls)), secret_(authSecret(cfg_.key)) {}

Result<std::unique_ptr<Server>> newServer(ListenOutput& out, ListenCfg cfg) {
  // A listener's key is always chosen on this side, by the operator or
  // generated; a weak one would let a single caller guess it offline.
  if (auto weakness = keyWeakness(cfg.key)) return fail(Error::plain(weakKeyText(*weakness)));
  auto policy = KV_TRY(newPolicy(cfg.root, cfg.allowSend, cfg.allowRecv));
  auto tls = KV_TRY(newServerTLS());
  // The constructor is private and open to this friend, so make_unique could not call it. The
  // policy was built above, before cfg is moved away.
  return std::unique_ptr<Server>(new Server(out, std::move(cfg), std::move(policy), std::move(tls)));
}

Result<std::unique_ptr<Server>> startServer(ListenOutput& out, ListenCfg cfg) {
  // Passes a copy of cfg, because bind and port are still read below.
  auto server = KV_TRY(newServer(out, cfg));
  raiseDescriptorLimit();
  auto listener = TcpListener::open(cfg.bind, cfg.port);
  if (!listener) {
    return fail(Error::plain(fmt::format(
        "Port {} kann nicht geöffnet werden ({}). Läuft dort schon etwas? Mit --port einen anderen wählen.", cfg.port,
        cleanNetErr(listener.error()))));
  }
  server->listener_ = std::move(*listener);
  return server;
}

// abort() closes the streams so that blocked handlers fail and end. Waiting until each thread is
// listed in finished_ makes the joins short, and no handler touches a member after it is
// destroyed.
Server::~Server() {
  abort();
  std::unique_lock lock(threadsMu_);
  threadEnded_.wait(lock, [&] { return finished_.size() == threads_.size(); });
  reapFinished();
}

int Server::port() const { return listener_ ? listener_->port() : cfg_.port; }

void Server::say(std::string_view message) { out_.line(fmt::format("  {}  {}", clockText(), message)); }

void Server::close() {
  // Set before the listener is closed, so that serve() sees the flag when its accept fails and
  // leaves its loop instead of retrying.
  if (closing_.exchange(true)) return;
  if (listener_) listener_->close();
  // Callers still pairing could never be served now.
  std::lock_guard lock(streamsMu_);
  // Entries are cut but stay in pending_: their handlers still hold iterators to them and erase
  // them through release(). Since admit() tests closing_ under this same lock, a newcomer is
  // either in the list here or refused there.
  for (auto& caller : pending_) cutLocked(caller);
  slotFreed_.notify_all();
}

void Server::abort() {
  close();
  std::lock_guard lock(streamsMu_);
  // promote() tests this under the same mutex, so a caller that has just proved its key is either
  // in sessions_ and closed below, or refused there.
  aborted_ = true;
  for (auto& [raw, stream] : sessions_) stream->close();
}

// Closes the stream and takes the caller out of its source's count, once however often it is
// called. The slot itself stays occupied. Sources that drop to zero are erased, so the map holds
// no more sources than there are pending callers.
void Server::cutLocked(Pending& caller) {
  if (caller.cut) return;
  caller.cut = true;
  caller.stream->close();
  auto it = perSource_.find(caller.source);
  if (it != perSource_.end() && --it->second == 0) perSource_.erase(it);
}

// Runs on the accept loop's thread or on handle()'s, and may block it for up to kSlotWait.
std::optional<Server::Slot> Server::admit(const std::shared_ptr<ByteStream>& stream, const std::string& source) {
  std::unique_lock lock(streamsMu_);
  if (aborted_ || closing_.load()) return std::nullopt;
  std::vector<std::string> cutSources;
  auto cutOldest = [&](bool sameSource) {
    for (auto& caller : pending_) {
      if (caller.cut || (sameSource && caller.source != source)) continue;
      cutSources.push_back(caller.source);
      cutLocked(caller);
      return;
    }
  };
  // With a limit of 16, a source's 17th caller cuts its oldest: the count falls to 15 and returns
  // to 16 when the newcomer is entered below.
  if (auto it = perSource_.find(source); it != perSource_.end() && it->second >= cfg_.limits.pendingPerSource)
    cutOldest(true);
  const std::size_t maxPending = cfg_.limits.pendingCallers;
  if (pending_.size() >= maxPending) {
    // The cut caller's slot is free once its handler has seen its stream
    // closed; until then the cap holds for threads too.
    if (cutSources.empty()) cutOldest(false);
    // The wait gives up streamsMu_, which the cut caller's handler needs in release() to free the
    // slot.
    slotFreed_.wait_for(lock, kSlotWait,
                        [&] { return pending_.size() < maxPending || aborted_ || closing_.load(); });
  }
  // Checked again because the wait may have timed out with the list still full.
  bool full = pending_.size() >= maxPending;
  bool stopping = aborted_ || closing_.load();
  Slot slot{};
  if (!full && !stopping) {
    // Appending keeps the list oldest first, which cutOldest relies on. A list iterator stays
    // valid while other entries come and go, so it can serve as the caller's slot.
    pending_.push_back(Pending{stream, source, false});
    slot = std::prev(pending_.end());
    ++perSource_[source];
  }
  // Noting a caller may write a line, so the lock is dropped first. Callers cut above are tallied
  // even if the newcomer is then refused.
  lock.unlock();
  for (const auto& cutSource : cutSources) noteTurnedAway(cutSource);
  if (stopping) return std::nullopt;
  if (full) {
    noteTurnedAway(source);
    return std::nullopt;
  }
  return slot;
}

// The count is lowered here rather than by cutLocked, because the stream has to stay open.
// Sessions are not held against the pairing limits, so a waiting admit() can use the slot at once.
// On success the slot iterator is invalid; on failure the caller still has to release it.
bool Server::promote(Slot slot) {
  std::lock_guard lock(streamsMu_);
  if (aborted_ || slot->cut) return false;
  if (auto it = perSource_.find(slot->source); it != perSource_.end() && --it->second == 0) perSource_.erase(it);
  sessions_.emplace(slot->stream.get(), slot->stream);
  pending_.erase(slot);
  slotFreed_.notify_all();
  return true;
}

void Server::release(Slot slot) {
  std::lock_guard lock(streamsMu_);
  // Does nothing for a caller already cut; for the others it closes the stream and lowers the
  // source's count before the entry goes.
  cutLocked(*slot);
  pending_.erase(slot);
  slotFreed_.notify_all();
}

void Server::endSession(const std::shared_ptr<ByteStream>& stream) {
  std::lock_guard lock(streamsMu_);
  sessions_.erase(stream.get());
}

void Server::noteTurnedAway(const std::string& source) {
  // Says an overdue tally first, so that this event opens a new period instead of joining the old
  // one. It has to come before the lock, as it takes reportMu_ itself.
  reportRejections(false);
  std::lock_guard lock(reportMu_);
  if (!reportSince_) reportSince_ = std::chrono::steady_clock::now();
  turnedAway_.add(source);
}

// Three wrong keys within one period give one line at once and, when the period ends, "2 more
// wrong pairing keys rejected".
void Server::noteWrongKey(const std::string& source, const std::string& label) {
  reportRejections(false);
  {
    std::lock_guard lock(reportMu_);
    if (!reportSince_) reportSince_ = std::chrono::steady_clock::now();
    if (wrongKeySaid_) {
      wrongKeys_.add(source);
      return;
    }
    wrongKeySaid_ = true;
  }
  say(trf("Abgelehnt: falscher Kopplungsschlüssel von {}", "Rejected: wrong pairing key from {}", label));
}

// Takes and resets the tallies under the lock and writes afterwards. Of two threads arriving
// together, the second finds reportSince_ empty and returns, so a period is said once. A period
// whose sole event was a wrong key ends silently, since that was already said.
void Server::reportRejections(bool force) {
  std::uint64_t turned = 0, wrong = 0;
  std::string turnedTop, wrongTop;
  {
    std::lock_guard lock(reportMu_);
    if (!reportSince_ || (!force && std::chrono::steady_clock::now() - *reportSince_ < cfg_.limits.reportPeriod)) return;
    turned = turnedAway_.count();
    turnedTop = turnedAway_.top();
    wrong = wrongKeys_.count();
    wrongTop = wrongKeys_.top();
    turnedAway_.clear();
    wrongKeys_.clear();
    wrongKeySaid_ = false;
    reportSince_.reset();
  }
  auto count = [](std::uint64_t n) { return fmtInt(static_cast<std::int64_t>(n)); };
  if (turned == 1) {
    say(trf("1 Verbindungsversuch ohne Schlüssel abgewiesen, von {}",
            "1 connection attempt without the key turned away, from {}", turnedTop));
  } else if (turned > 1) {
    say(trf("{} Verbindungsversuche ohne Schlüssel abgewiesen, meist von {}",
            "{} connection attempts without the key turned away, mostly from {}", count(turned), turnedTop));
  }
  if (wrong == 1) {
    say(trf("1 weiterer falscher Kopplungsschlüssel abgelehnt, von {}", "1 more wrong pairing key rejected, from {}",
            wrongTop));
  } else if (wrong > 1) {
    say(trf("{} weitere falsche Kopplungsschlüssel abgelehnt, meist von {}",
            "{} more wrong pairing keys rejected, mostly from {}", count(wrong), wrongTop));
  }
}

std::shared_ptr<ProgressCounters> Server::active() const {
  std::lock_guard lock(activeMu_);
  return active_;
}

void Server::setActive(const std::shared_ptr<ProgressCounters>& progress) {
  std::lock_guard lock(activeMu_);
  active_ = progress;
}

// If another session has started a transfer since, active_ points to that one's counters and is
// left alone.
void Server::clearActive(const std::shared_ptr<ProgressCounters>& progress) {
  std::lock_guard lock(activeMu_);
  if (active_ == progress) active_.reset();
}

// The same path as spawnHandler, without a thread of its own. Neither serve() nor the destructor
// waits for this call, so the Server has to outlive it.
void Server::handle(Connection connection) {
  std::string source = callerSource(connection.remoteAddress);
  auto slot = admit(connection.stream, source);
  if (!slot) {
    connection.stream->close();
    return;
  }
  std::optional<Slot> held = *slot;
  serveCaller(connection.stream, hostOfAddress(connection.remoteAddress), source, held);
  if (held) release(*held);
}

// Goes through the TLS handshake, the key proof, promotion and the session; a failure at any stage
// returns and leaves the rest to Cleanup.
void Server::serveCaller(const std::shared_ptr<ByteStream>& stream, const std::string& label,
                         const std::string& source, std::optional<Slot>& held) {
  struct Cleanup {
    Server& server;
    const std::shared_ptr<ByteStream>& stream;
    const std::optional<Slot>& held;
    // Runs after the channel and TLS stream declared below are gone. An empty held means promote()
    // succeeded, so the stream is in sessions_ and has to be taken out there.
    ~Cleanup() {
      stream->close();
      if (!held) server.endSession(stream);
    }
  } cleanup{*this, stream, held};

  Deadline handshake(stream, cfg_.limits.tlsAccept);
  auto tls = TlsStream::accept(*tls_, stream);
  handshake.cancel();
  // A handshake that finished just as its time ran out counts as expired too. One that failed by
  // itself is not tallied; a caller cut by admit() also ends up here and was tallied there
  // already.
  if (!tls || handshake.expired()) {
    if (handshake.expired()) noteTurnedAway(source);
    return;
  }
  std::shared_ptr<TlsStream> secured = *tls;
  Channel ch(secured, label, [secured] { secured->close(); }, kPairingBuffer);
  // Until the key is proved, the caller is held to this smaller limit; it is raised only after
  // promote().
  ch.setLimit(Channel::kAuthLimit);
  Deadline pairing(stream, cfg_.limits.pairing);
  auto paired = authServer(ch, *secured, secret_);
  pairing.cancel();
  if (!paired) {
    if (paired.error().is(errWrongKey)) {
      noteWrongKey(source, label);
    } else if (pairing.expired()) {
      noteTurnedAway(source);
    }
    return;
  }
  if (pairing.expired()) {
    noteTurnedAway(source);
    return;
  }
  // When this fails, held stays set and handle() or the thread releases the slot.
  if (!promote(*held)) return;
  // promote() erased the entry behind this iterator. Leaving held set would make the caller
  // release it a second time and skip endSession().
  held.reset();
  ch.setLimit(Channel::kMaxPayload);
  ch.growBuffers(Channel::kBufferSize);
  say(trf("Verbunden mit {}", "Connected to {}", label));

  auto progress = std::make_shared<ProgressCounters>();
  SessionHooks hooks;
  hooks.progress = progress.get();
  // The hooks run on the session's thread, which speaks the caller's
  // language; the lines they write are for this screen, in its own.
  hooks.onStart = [&](const std::string& role, const std::string& path) {
    auto screen = ThreadLang::ofProcess();
    // Each transfer of the session counts from nothing.
    progress = std::make_shared<ProgressCounters>();
    // hooks keeps a raw pointer, so it has to be set anew whenever progress is replaced.
    hooks.progress = progress.get();
    setActive(progress);
    say(role == "recv" ? trf("Empfange nach {}", "Receiving into {}", path) : trf("Sende {}", "Sending {}", path));
  };
  hooks.onEnd = [&](const std::string& role, const ReceiverStats* recv, const SenderStats*, const Error* err) {
    auto screen = ThreadLang::ofProcess();
    clearActive(progress);
    out_.endLive();
    if (err) {
      say(trf("Abgebrochen: {}", "Aborted: {}", err->text()));
    } else if (role == "recv" && recv) {
      say(trf("Fertig: {} Dateien empfangen ({}), {} bereits aktuell, {} gelöscht, {} fehlgeschlagen",
              "Done: {} files received ({}), {} already up to date, {} deleted, {} failed", fmtInt(recv->okFiles),
              fmtBytes(recv->okBytes), fmtInt(recv->skippedFiles), fmtInt(recv->deleted), fmtInt(recv->failed)));
    } else if (role == "send" && recv) {
      // When sending, too, the figures are the receiver's: files that arrived, not files read
      // here. Without them no line is said.
      say(trf("Fertig: {} Dateien gesendet ({}), {} waren am Ziel aktuell",
              "Done: {} files sent ({}), {} were up to date at the target", fmtInt(recv->okFiles),
              fmtBytes(recv->okBytes), fmtInt(recv->skippedFiles)));
    }
  };
  auto result = serveSession(ch, policy_, &hooks);
  // Repeats what onEnd does, for a session that ended in mid-transfer without calling it;
  // otherwise it changes nothing.
  clearActive(progress);
  out_.endLive();
  if (!result && !result.error().has(ErrorKind::ConnLost) && !result.error().has(ErrorKind::Reported)) {
    say(trf("Sitzung mit {} beendet: {}", "Session with {} ended: {}", label, result.error().text()));
  } else {
    say(trf("Sitzung mit {} beendet", "Session with {} ended", label));
  }
  ch.close();
  // Stops accepting and cuts callers still pairing; other sessions already running finish
  // normally.
  if (result && *result && cfg_.once) close();
}

// Joins while threadsMu_ is held. That cannot deadlock, because a thread listed in finished_ has
// only release() left to run, which must therefore not take threadsMu_.
void Server::reapFinished() {
  for (auto it : finished_) {
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

void Server::spawnHandler(Connection connection, std::string source, Slot slot) {
  std::lock_guard lock(threadsMu_);
  reapFinished();
  // The list entry exists before the thread so that the thread can know its own place. The lock is
  // held until the assignment is done, so the handler cannot report itself finished while the
  // entry is still empty.
  auto entry = threads_.emplace(threads_.end());
  try {
    *entry = std::thread([this, entry, slot, source = std::move(source), connection = std::move(connection)] {
      std::optional<Slot> held = slot;
      serveCaller(connection.stream, hostOfAddress(connection.remoteAddress), source, held);
      {
        std::lock_guard done(threadsMu_);
        finished_.push_back(entry);
        threadEnded_.notify_all();
      }
      // Last, so that a new caller's thread starts only as this one ends
      // (serve() and the destructor join it before the server goes).
      if (held) release(*held);
    });
  } catch (const std::system_error&) {
    // No thread to be had: this caller is turned away, the listener goes on.
    // (The caller's stream is closed by release.)
    threads_.erase(entry);
    release(slot);
    noteTurnedAway(source);
  }
}

void Server::serve() {
  // Says the tallies of turned-away callers and failed proofs when their
  // period is over, also when no further caller comes to trigger it.
  std::mutex tickMu;
  // These locals are used by the ticker through references. StopTicker is declared after them and
  // so joins the thread before they are destroyed, on every way out of serve().
  std::condition_variable tickStop;
  bool stopping = false;
  std::thread ticker([&] {
    std::unique_lock lock(tickMu);
    while (!tickStop.wait_for(lock, kReportTick, [&] { return stopping; })) {
      // Unlocked while reporting, so that StopTicker can set its flag without waiting for the
      // output.
      lock.unlock();
      reportRejections(false);
      lock.lock();
    }
  });
  struct StopTicker {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stopping;
    std::thread& thread;
    ~StopTicker() {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      cv.notify_all();
      thread.join();
    }
  } stopTicker{tickMu, tickStop, stopping, ticker};

  // Without a TCP socket, as after newServer alone, the loop is skipped.
  while (listener_) {
    auto connection = listener_->accept();
    if (!connection) {
      if (closing_.load()) break;
      // The listener is still wanted, so the failure is taken as passing; the pause keeps a
      // lasting one from spinning the loop.
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    // The slot is taken here, before any thread is started for the caller,
    // so that the slots bound the threads.
    std::string source = callerSource(connection->remoteAddress);
    auto slot = admit(connection->stream, source);
    if (!slot) {
      connection->stream->close();
      continue;
    }
    spawnHandler(std::move(*connection), std::move(source), *slot);
  }
  {
    // Sessions still running after close() are waited for here, however long they take.
    std::unique_lock lock(threadsMu_);
    threadEnded_.wait(lock, [&] { return finished_.size() == threads_.size(); });
    reapFinished();
  }
  // Comes after the handlers have ended, so that their last rejections are in the tally; forced,
  // because the period may not be over.
  reportRejections(true);
}

}  // namespace kv
