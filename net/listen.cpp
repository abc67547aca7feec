#include "net/listen.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <system_error>

#include "agent/agent.hpp"
#include "core/channel.hpp"
#include "core/format.hpp"
#include "core/lang.hpp"
#include "net/auth.hpp"
#include "net/deadline.hpp"
#include "net/transport.hpp"
#include "sync/records.hpp"

namespace kv {
namespace {

// The frames of the pairing exchange are small: a channel that does not yet
// trust its caller starts with small buffers and grows after the exchange.
constexpr std::size_t kPairingBuffer = 8 * 1024;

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

}  // namespace

Server::Server(ListenOutput& out, ListenCfg cfg, Policy policy, std::shared_ptr<const TlsServerConfig> tls)
    : out_(out), cfg_(std::move(cfg)), policy_(std::move(policy)), tls_(std::move(tls)), secret_(authSecret(cfg_.key)) {}

Result<std::unique_ptr<Server>> newServer(ListenOutput& out, ListenCfg cfg) {
  // A listener's key is always chosen on this side, by the operator or
  // generated; a weak one would let a single caller guess it offline.
  if (auto weakness = keyWeakness(cfg.key)) return fail(Error::plain(weakKeyText(*weakness)));
  auto policy = KV_TRY(newPolicy(cfg.root, cfg.allowSend, cfg.allowRecv));
  auto tls = KV_TRY(newServerTLS());
  return std::unique_ptr<Server>(new Server(out, std::move(cfg), std::move(policy), std::move(tls)));
}

Result<std::unique_ptr<Server>> startServer(ListenOutput& out, ListenCfg cfg) {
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

Server::~Server() {
  abort();
  std::unique_lock lock(threadsMu_);
  threadEnded_.wait(lock, [&] { return finished_.size() == threads_.size(); });
  reapFinished();
}

int Server::port() const { return listener_ ? listener_->port() : cfg_.port; }

void Server::say(std::string_view message) { out_.line(fmt::format("  {}  {}", clockText(), message)); }

void Server::close() {
  if (closing_.exchange(true)) return;
  if (listener_) listener_->close();
  // Callers still pairing could never be served now.
  std::lock_guard lock(streamsMu_);
  for (auto& [raw, entry] : streams_)
    if (entry.second == Stage::Pairing) entry.first->close();
}

void Server::abort() {
  close();
  std::lock_guard lock(streamsMu_);
  aborted_ = true;
  for (auto& [raw, entry] : streams_) entry.first->close();
}

bool Server::track(const std::shared_ptr<ByteStream>& stream, Stage stage) {
  std::lock_guard lock(streamsMu_);
  if (aborted_ || (stage == Stage::Pairing && closing_.load())) return false;
  auto it = streams_.find(stream.get());
  if (it == streams_.end()) {
    if (stage == Stage::Pairing && pairing_ >= kMaxPendingCallers) return false;
    streams_.emplace(stream.get(), std::pair{stream, stage});
    if (stage == Stage::Pairing) ++pairing_;
    return true;
  }
  if (it->second.second == Stage::Pairing && stage == Stage::Session) --pairing_;
  it->second.second = stage;
  return true;
}

void Server::untrack(const std::shared_ptr<ByteStream>& stream) {
  std::lock_guard lock(streamsMu_);
  auto it = streams_.find(stream.get());
  if (it == streams_.end()) return;
  if (it->second.second == Stage::Pairing) --pairing_;
  streams_.erase(it);
}

std::shared_ptr<Progress> Server::active() const {
  std::lock_guard lock(activeMu_);
  return active_;
}

void Server::setActive(const std::shared_ptr<Progress>& progress) {
  std::lock_guard lock(activeMu_);
  active_ = progress;
}

void Server::clearActive(const std::shared_ptr<Progress>& progress) {
  std::lock_guard lock(activeMu_);
  if (active_ == progress) active_.reset();
}

void Server::handle(Connection connection) {
  std::string label = hostOfAddress(connection.remoteAddress);
  std::shared_ptr<ByteStream> stream = std::move(connection.stream);
  struct Cleanup {
    Server& server;
    const std::shared_ptr<ByteStream>& stream;
    ~Cleanup() {
      stream->close();
      server.untrack(stream);
    }
  } cleanup{*this, stream};
  if (!track(stream, Stage::Pairing)) return;

  Deadline deadline(stream, kHandshakeTimeout);
  auto tls = TlsStream::accept(*tls_, stream);
  if (!tls) return;
  std::shared_ptr<TlsStream> secured = *tls;
  Channel ch(secured, label, [secured] { secured->close(); }, kPairingBuffer);
  ch.setLimit(Channel::kAuthLimit);
  auto paired = authServer(ch, *secured, secret_);
  if (!paired) {
    if (paired.error().is(errWrongKey))
      say(trf("Abgelehnt: falscher Kopplungsschlüssel von {}", "Rejected: wrong pairing key from {}", label));
    return;
  }
  deadline.cancel();
  if (deadline.expired() || !track(stream, Stage::Session)) return;
  ch.setLimit(Channel::kMaxPayload);
  ch.growBuffers(Channel::kBufferSize);
  say(trf("Verbunden mit {}", "Connected to {}", label));

  auto progress = std::make_shared<Progress>();
  SessionHooks hooks;
  hooks.progress = progress.get();
  // The hooks run on the session's thread, which speaks the caller's
  // language; the lines they write are for this screen, in its own.
  hooks.onStart = [&](const std::string& role, const std::string& path) {
    auto screen = ThreadLang::ofProcess();
    progress->files.store(0);
    progress->bytes.store(0);
    progress->xfer.store(0);
    progress->haveTotals.store(false);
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
      say(trf("Fertig: {} Dateien gesendet ({}), {} waren am Ziel aktuell",
              "Done: {} files sent ({}), {} were up to date at the target", fmtInt(recv->okFiles),
              fmtBytes(recv->okBytes), fmtInt(recv->skippedFiles)));
    }
  };
  auto result = serveSession(ch, policy_, &hooks);
  clearActive(progress);
  out_.endLive();
  if (!result && !result.error().has(ErrorKind::ConnLost) && !result.error().has(ErrorKind::Reported)) {
    say(trf("Sitzung mit {} beendet: {}", "Session with {} ended: {}", label, result.error().text()));
  } else {
    say(trf("Sitzung mit {} beendet", "Session with {} ended", label));
  }
  ch.close();
  if (result && *result && cfg_.once) close();
}

void Server::reapFinished() {
  for (auto it : finished_) {
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

void Server::spawnHandler(Connection connection) {
  std::lock_guard lock(threadsMu_);
  reapFinished();
  auto slot = threads_.emplace(threads_.end());
  try {
    *slot = std::thread([this, slot, connection = std::move(connection)]() mutable {
      handle(std::move(connection));
      std::lock_guard done(threadsMu_);
      finished_.push_back(slot);
      threadEnded_.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: this caller is turned away (its connection
    // closes with the lambda), the listener goes on.
    threads_.erase(slot);
  }
}

void Server::serve() {
  while (listener_) {
    auto connection = listener_->accept();
    if (!connection) {
      if (closing_.load()) break;
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    spawnHandler(std::move(*connection));
  }
  std::unique_lock lock(threadsMu_);
  threadEnded_.wait(lock, [&] { return finished_.size() == threads_.size(); });
  reapFinished();
}

}  // namespace kv
