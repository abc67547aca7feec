#include "agent/agent.hpp"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/candidates.hpp"
#include "agent/read_ahead.hpp"
#include "core/frames.hpp"
#include "core/heartbeat.hpp"
#include "core/lang.hpp"
#include "core/version.hpp"
#include "sync/walk.hpp"
#include "sys/places.hpp"
#include "sys/stream.hpp"
#include "sys/sys.hpp"

namespace kv {
namespace {

#ifdef _WIN32
constexpr char kOsName[] = "windows";
#else
constexpr char kOsName[] = "posix";
#endif

// What the session knows about its controller after the handshake.
struct SessionState {
  Hello controller;
};

std::atomic<bool> fastDigestOffer{true};

}  // namespace

std::string notSourceText() {
  return std::string(tr("Dieser Server ist nicht als Quelle freigegeben.", "This server is not enabled as a source."));
}

std::string notTargetText() {
  return std::string(tr("Dieser Server ist nicht als Ziel freigegeben.", "This server is not enabled as a target."));
}

Status sendReplyPayload(Channel& ch, char type, std::string_view payload) {
  if (payload.size() > Channel::kMaxPayload) {
    ch.sendErr(replyTooLargeText());
    return {};
  }
  return ch.send(type, payload);
}

std::string replyTooLargeText() {
  return trf("Die Antwort wäre größer als {} MiB und kann nicht gesendet werden – bitte weniger auf einmal anfragen.",
             "The reply would be larger than {} MiB and cannot be sent – please ask for less at a time.",
             Channel::kMaxPayload >> 20);
}

std::string systemLabelFrom(std::string_view osRelease) {
  std::size_t pos = 0;
  while (pos <= osRelease.size()) {
    std::size_t end = osRelease.find('\n', pos);
    if (end == std::string_view::npos) end = osRelease.size();
    std::string_view line = osRelease.substr(pos, end - pos);
    constexpr std::string_view key = "PRETTY_NAME=";
    if (line.starts_with(key)) {
      std::string_view v = line.substr(key.size());
      while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = end + 1;
  }
  return "Linux";
}

std::string systemLabel() {
#ifdef _WIN32
  return "Windows";
#else
  std::ifstream f("/etc/os-release", std::ios::binary);
  if (!f) return "Linux";
  std::ostringstream ss;
  ss << f.rdbuf();
  return systemLabelFrom(ss.str());
#endif
}

Hello makeHello(const Policy* policy) {
  Hello h;
  h.proto = kProtoVersion;
  h.version = kVersion;
  h.os = kOsName;
  h.system = systemLabel();
  h.host = hostName();
  std::string user = currentUserName();
  if (auto slash = user.rfind('\\'); slash != std::string::npos) user.erase(0, slash + 1);
  h.user = user;
  h.admin = isAdmin();
  h.home = homeDir();
  h.jail = policy ? policy->jail() : std::string();
  h.allowSend = policy ? policy->allowSend() : true;
  h.allowRecv = policy ? policy->allowRecv() : true;
  h.lang = std::string(currentLang());
  h.keepAlive = true;
  h.xxh128 = fastDigestOffer.load(std::memory_order_relaxed);
  return h;
}

void offerFastDigest(bool offer) { fastDigestOffer.store(offer, std::memory_order_relaxed); }

DigestKind agreedDigest(const Hello& peer) {
  return peer.xxh128 && fastDigestOffer.load(std::memory_order_relaxed) ? DigestKind::Xxh3 : DigestKind::Sha256;
}

StatRes statFor(const Policy& policy, const std::string& path) {
  StatRes res;
  // Held beneath the jail: a link inside it that leads out is not examined.
  auto held = policy.hold(path, MissingFolders::Leave);
  if (!held && held.error().kind() != ErrorKind::System) {
    res.err = held.error().text();
    return res;
  }
  if (!held) {
    // Not reachable (a folder on the way that cannot be read): it does not
    // exist as far as this agent can tell.
    auto abs = policy.resolve(path);
    res.abs = abs ? *abs : path;
    res.free = diskFreeNearest(res.abs).freeBytes;
    return res;
  }
  res.abs = held->path;
  const Held& nearest = held->held.entry;  // the path itself, or its nearest existing folder
  res.exists = held->exists();
  res.isDir = res.exists && nearest.kind() == HeldKind::Folder;
  auto space = freeBytesOf(nearest);
  res.free = space ? *space : -1;
#ifndef _WIN32
  struct stat anc {};
  if (::fstat(nearest.fd(), &anc) == 0) res.owner = ownerString(anc);
#endif
  return res;
}

std::vector<Candidate> dataCandidates(const Policy* policy) {
  if (policy && !policy->jail().empty())
    return {Candidate{policy->jail(), std::string(tr("freigegebener Ordner", "shared folder"))}};
#ifdef _WIN32
  const char* drive = std::getenv("SystemDrive");
  return pickCandidates(windowsCandidateTable(homeDir(), drive && *drive ? drive : "C:", fixedDrives()),
                        PathSystem::Windows);
#else
  return pickCandidates(linuxCandidateTable(homeDir()), PathSystem::Posix);
#endif
}

Result<bool> serveSession(Channel& ch, const Policy& policy, const SessionHooks* hooks) {
  SessionState state;
  ReadAhead ahead(ch);
  state.controller = KV_TRY(recvAs<Hello>(ch, kFrameHello));
  // Every text of this session is in the controller's language; the
  // process's own, and other sessions of a listening peer, keep theirs.
  ThreadLang controllerLang(state.controller.lang);
  if (state.controller.proto != kProtoVersion) {
    ch.sendErr(tr("Die Kovanta-Versionen passen nicht zusammen – bitte auf beiden Servern dieselbe Version verwenden.",
                  "The Kovanta versions do not match – please use the same version on both servers."));
    return fail(Error::plain(std::string(tr("Protokollversion der Gegenseite passt nicht",
                                            "the protocol version of the other side does not match"))));
  }
  KV_TRY(ch.sendMsg(kFrameHello, makeHello(&policy)));
  // A controller that vanished, or a connection that stopped moving, ends
  // the session instead of holding it (and its thread) for good.
  Heartbeat heartbeat(ch, state.controller.keepAlive);

  while (true) {
    Frame frame = KV_TRY(ahead.next());
    switch (frame.type) {
      case kFrameQuit:
        return true;
      case kFrameStat: {
        auto req = KV_TRY(decode<StatReq>(frame.payload));
        KV_TRY(sendReply(ch, kFrameStatReply, statFor(policy, req.path)));
        break;
      }
      case kFrameProbe:
        KV_TRY(sendReply(ch, kFrameProbeReply, ProbeRes{dataCandidates(&policy)}));
        break;
      case kFrameScan:
        KV_TRY(handleScanRequest(ch, policy, frame.payload, &ahead));
        break;
      case kFrameSendRequest:
        KV_TRY(handleSendRequest(ch, policy, hooks, state.controller, frame.payload));
        break;
      case kFrameReceiveRequest:
        KV_TRY(handleRecvRequest(ch, policy, hooks, state.controller, frame.payload));
        break;
      case kFrameInstallRequest:
      case kFrameList:
      case kFrameLoadRequest:
      case kFrameDatabaseList:
      case kFrameDumpRequest:
        KV_TRY(serveExtra(ch, policy, frame.type, frame.payload));
        break;
      default: {
        ch.sendErr(tr("unbekannte Anfrage", "unknown request"));
        auto q = quoteByte(static_cast<unsigned char>(frame.type));
        return fail(errProto(fmt::format(fmt::runtime("unbekannte Anfrage {}"), q),
                             fmt::format(fmt::runtime("unknown request {}"), q)));
      }
    }
    KV_TRY(ch.flush());
  }
}

// The pushed copy of the SSH bootstrap removes its own file while it keeps
// running, and the private folder the bootstrap made for it. rmdir, never a
// recursive delete: whatever else is in there is not the agent's to remove.
void selfDeleteIfPushedCopy() {
#ifndef _WIN32
  // The SSH bootstrap's folders and the copies in them (and the app
  // loader's copies) have names that begin with it.
  constexpr std::string_view kPushedCopyPrefix = ".kv-agent-";
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return;
  std::string self(buf, static_cast<std::size_t>(n));
  std::size_t slash = self.rfind('/');
  if (slash == std::string::npos || self.find(kPushedCopyPrefix, slash + 1) == std::string::npos) return;
  ::unlink(self.c_str());
  std::string folder = self.substr(0, slash);
  if (folder.substr(folder.rfind('/') + 1).starts_with(kPushedCopyPrefix)) ::rmdir(folder.c_str());
#endif
}

std::unique_ptr<Channel> stdioChannel(std::shared_ptr<ByteStream> stream) {
  // Closing the stream leaves the descriptors open but ends a blocked read,
  // so the drain after a fatal Receiver error is bounded here as well.
  return std::make_unique<Channel>(std::move(stream), "stdio");
}

int cmdAgentStdio(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--self-delete") selfDeleteIfPushedCopy();

  // Frames go to the real standard output alone; anything else printed to
  // standard output by accident lands on standard error instead.
  auto stream = standardStreams();
  if (!stream) {
    std::fprintf(stderr, "kovanta agent-stdio: %s\n", stream.error().text().c_str());
    return 1;
  }
  std::shared_ptr<ByteStream> shared = std::move(*stream);
  if (!shared->writeAll(kAgentGreeting)) return 1;

  auto ch = stdioChannel(shared);
  auto result = serveSession(*ch, Policy(), nullptr);
  (void)ch->flush();
  if (result && *result) return 0;
  // Over SSH this error output reaches the operator's terminal. What was
  // sent as E is shown there by the controller already, and a lost
  // connection means the controller has gone, maybe long before: a line
  // about it would land on a prompt that has nothing to do with it.
  if (!result && !result.error().has(ErrorKind::ConnLost) && !result.error().has(ErrorKind::Reported))
    std::fprintf(stderr, "kovanta agent-stdio: %s\n", result.error().text().c_str());
  return 1;
}

}  // namespace kv
