// The agent's work requests: scan (c), send (t) and receive (r). Refusals are
// answered with one E frame and the session goes on; a failed
// synchronisation is reported once and ends the session. Every path is
// opened beneath the policy's held jail and handed on open: what the Sender,
// the scan and the Receiver then work on cannot be swapped for a way out,
// not even by another session of the same jail.
#include <chrono>
#include <optional>

#include "agent/agent.hpp"
#include "agent/read_ahead.hpp"
#include "agent/work.hpp"
#include "core/frames.hpp"
#include "core/lang.hpp"
#include "sync/receiver.hpp"
#include "sync/sender.hpp"
#include "sys/errors.hpp"
#include "sys/sys.hpp"

namespace kv {
namespace {

// The checks every work request passes before it is accepted: the policy
// allows the direction and the path lies within the jail. A refusal goes to
// the controller as E and the session goes on; nullopt then.
std::optional<std::string> admit(Channel& ch, const Policy& policy, bool allowed, const std::string& refusal,
                                 std::string_view path) {
  if (!allowed) {
    ch.sendErr(refusal);
    return std::nullopt;
  }
  auto abs = policy.resolve(path);
  if (!abs) {
    ch.sendErr(abs.error().text());
    return std::nullopt;
  }
  return std::move(*abs);
}

Error sourceError(const std::string& path, const Error& cause) {
  return Error::plain(trf("Quelle {}: {}", "Source {}: {}", path, errText(cause)));
}

// A request that names the peer's system comes from a relay: the other end
// of the synchronisation is then another agent, whose Hello this one has not
// seen, so only the digest that every peer knows is safe.
DigestKind peerDigest(const Hello& controller, const std::string& relayedPeerOS) {
  return relayedPeerOS.empty() ? agreedDigest(controller) : DigestKind::Sha256;
}

}  // namespace

Status handleScanRequest(Channel& ch, const Policy& policy, std::string_view payload, ReadAhead* watch) {
  auto req = KV_TRY(decode<ScanReq>(payload));
  if (!policy.allowSend()) {
    ch.sendErr(notSourceText());
    return {};
  }
  if (req.paths.total() > kMaxScanPaths) {
    ch.sendErr(trf("Zu viele Pfade in einer Analyse ({}, höchstens {}).", "Too many paths in one analysis ({}, at most {}).",
                   req.paths.total(), kMaxScanPaths));
    return {};
  }
  // The payload is not needed any more. From here on the controller's next
  // frame is read ahead: whatever arrives means that no one waits for this
  // reply, and the scan stops.
  if (watch) watch->start();
  auto stopped = [watch] { return watch && watch->arrived(); };

  using Clock = std::chrono::steady_clock;
  auto lastFrame = Clock::now();
  std::int64_t totalFiles = 0, totalBytes = 0;
  // The reply is written as the summaries come, each encoded once and let
  // go, so it never takes more memory than the frame it is to become (the
  // room is reserved, not touched: pages count only once written).
  std::string reply = json::encode(ScanRes{});  // the record around an empty list
  const std::string closing = reply.substr(reply.rfind(']'));
  reply.resize(reply.size() - closing.size());
  reply.reserve(Channel::kMaxPayload);
  std::string encoded;
  bool first = true;
  for (const auto& requested : req.paths) {
    if (stopped()) return {};
    ScanSummary summary;
    auto held = policy.hold(requested, MissingFolders::Leave);
    if (!held || !held->exists()) {
      summary.path = held ? held->path : std::string(requested);
      summary.err = held ? errText(sysError(kErrNotFound, "stat", held->path))
                         : (held.error().kind() == ErrorKind::System ? errText(held.error()) : held.error().text());
    } else {
      ScanOptions opts;
      opts.excludes = req.excludes;
      opts.defaultExcludes = req.defaultExcludes;
      opts.targetWindows = req.destWin;
      opts.systemsDiffer = req.crossFamily;
      opts.stopped = stopped;
      summary = scanHeld(held->path, std::move(held->held.entry), opts, [&](std::int64_t files, std::int64_t bytes) {
        auto now = Clock::now();
        if (now - lastFrame <= std::chrono::milliseconds(400)) return;
        lastFrame = now;
        // Progress is best effort; a broken channel shows at the reply.
        if (ch.sendMsg(kFrameScanProgress, ScanProg{totalFiles + files, totalBytes + bytes})) (void)ch.flush();
      });
      totalFiles += summary.files;
      totalBytes += summary.bytes;
    }
    encoded.clear();
    if (!first) encoded += ',';
    first = false;
    json::writeValue(encoded, summary);
    // A reply that cannot be sent is not worth scanning on for.
    if (reply.size() + encoded.size() + closing.size() > Channel::kMaxPayload) {
      ch.sendErr(replyTooLargeText());
      return {};
    }
    reply += encoded;
  }
  if (stopped()) return {};
  reply += closing;
  return ch.send(kFrameScanReply, reply);
}

Status handleSendRequest(Channel& ch, const Policy& policy, const SessionHooks* hooks, const Hello& controller,
                         std::string_view payload) {
  auto req = KV_TRY(decode<SendReq>(payload));
  auto abs = admit(ch, policy, policy.allowSend(), notSourceText(), req.src);
  if (!abs) return {};
  // Held from here on: the Sender lists and reads what was opened now.
  auto held = policy.hold(*abs, MissingFolders::Leave);
  if (!held || !held->exists()) {
    Error cause = held ? sysError(kErrNotFound, "stat", *abs) : held.error();
    ch.sendErr(cause.kind() == ErrorKind::System ? sourceError(*abs, cause).text() : cause.text());
    return {};
  }
  KV_TRY(ch.sendMsg(kFrameAccepted, OKMsg{*abs}));
  if (hooks && hooks->onStart) hooks->onStart("send", *abs);
  Progress* prog = hooks ? hooks->progress : nullptr;
  if (req.opts.haveTotals && prog) prog->totals(req.opts.totalFiles, req.opts.totalBytes);

  SenderConfig config;
  config.src = *abs;
  config.held = std::make_shared<Held>(std::move(held->held.entry));
  config.opts = req.opts;
  config.peerOS = req.peerOS.empty() ? controller.os : req.peerOS;
  config.digest = peerDigest(controller, req.peerOS);
  config.progress = prog;
  Sender sender(ch, std::move(config));
  auto result = sender.run();
  if (hooks && hooks->onEnd)
    hooks->onEnd("send", result ? &*result : nullptr, &sender.stats(), result ? nullptr : &result.error());
  if (!result) {
    const Error& err = result.error();
    if (err.kind() == ErrorKind::ConnLost || err.kind() == ErrorKind::Remote || err.kind() == ErrorKind::Reported)
      return fail(err);
    ch.sendErr(err.text());
    return fail(Error::reported(err));
  }
  return ch.flush();
}

Status handleRecvRequest(Channel& ch, const Policy& policy, const SessionHooks* hooks, const Hello& controller,
                         std::string_view payload) {
  auto req = KV_TRY(decode<RecvReq>(payload));
  auto abs = admit(ch, policy, policy.allowRecv(), notTargetText(), req.dst);
  if (!abs) return {};
  KV_TRY(ch.sendMsg(kFrameAccepted, OKMsg{*abs}));
  if (hooks && hooks->onStart) hooks->onStart("recv", *abs);
  // The Receiver learns the Sender's system from SyncBegin.

  ReceiverConfig config;
  config.root = *abs;
  // The root is reached beneath the held jail when the Receiver prepares it,
  // in a dry run too; a refusal then comes with the policy's own text.
  config.holdRoot = [&policy, path = *abs](MissingFolders missing) -> Result<HeldLookup> {
    auto held = KV_TRY(policy.hold(path, missing));
    return std::move(held.held);
  };
  config.opts = req.opts;
  config.progress = hooks ? hooks->progress : nullptr;
  config.jail = policy.jailReal();
  config.isAgent = true;
  config.reuseTarget = policy.allowSend();
  config.umask = processUmask();
  config.digest = peerDigest(controller, req.peerOS);
  Receiver receiver(ch, std::move(config));
  auto result = receiver.run();
  if (hooks && hooks->onEnd)
    hooks->onEnd("recv", &receiver.stats(), &receiver.peerStats(), result ? nullptr : &result.error());
  if (!result) {
    const Error& err = result.error();
    // The Sender's own E (Remote) needs no answer. What goes back as E is
    // shown by the controller; the agent does not print it a second time.
    if (err.kind() == ErrorKind::Reported || err.kind() == ErrorKind::ConnLost || err.kind() == ErrorKind::Remote)
      return fail(err);
    ch.sendErr(err.text());
    return fail(Error::reported(err));
  }
  return ch.flush();
}

}  // namespace kv
