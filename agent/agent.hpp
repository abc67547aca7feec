// The agent side of a conversation: the Hello handshake and the request loop
// (serveSession) over one Channel, the dispatch of the folder listing and
// database requests, and the hidden command agent-stdio that serves a
// session on standard streams. The records it speaks are in
// core/requests.hpp.
// A session runs on one thread and handles one request at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "agent/policy.hpp"
#include "core/requests.hpp"
#include "sync/names.hpp"
#include "sys/stream.hpp"

namespace kv {

class Progress;
class ReadAhead;
struct ReceiverStats;
struct SenderStats;
struct ScanSummary;

// Optional hooks a listening peer passes to its sessions; used by the scan,
// send and receive requests. Called on the session's thread.
struct SessionHooks {
  Progress* progress = nullptr;  // updated by this session's Sender or Receiver
  // role is "send" or "recv"; path the resolved path.
  std::function<void(const std::string& role, const std::string& path)> onStart;
  // Once per accepted send or receive, also when it failed. For "recv":
  // the Receiver's own statistics and those that came from the peer; for
  // "send": the peer's (absent on failure) and the Sender's own.
  std::function<void(const std::string& role, const ReceiverStats* recv, const SenderStats* send, const Error* err)>
      onEnd;
};

// Reply to a scan request (frame C): one summary per requested path.
struct ScanRes;

// The work requests c, t and r. Each answers and returns success to go on
// with the next request, or returns the error that ends the session.
// `controller` is the controller's Hello. A scan given a ReadAhead reads
// the controller's next frame ahead while it runs and stops, without a
// reply, as soon as that frame or the end of the connection arrives.
[[nodiscard]] Status handleScanRequest(Channel& ch, const Policy& policy, std::string_view payload,
                                       ReadAhead* watch = nullptr);
[[nodiscard]] Status handleSendRequest(Channel& ch, const Policy& policy, const SessionHooks* hooks,
                                       const Hello& controller, std::string_view payload);
[[nodiscard]] Status handleRecvRequest(Channel& ch, const Policy& policy, const SessionHooks* hooks,
                                       const Hello& controller, std::string_view payload);

// The folder listing and the database requests (i, l, o, q, u). Returns an
// error only when the payload is unreadable, the channel fails, or the
// stream of an import breaks the protocol.
[[nodiscard]] Status serveExtra(Channel& ch, const Policy& policy, char type, std::string_view payload);

// Sends one reply record. One too large for a frame is answered with an E
// frame that says so instead (replyTooLargeText), and the session goes on.
[[nodiscard]] Status sendReplyPayload(Channel& ch, char type, std::string_view payload);
template <class T>
[[nodiscard]] Status sendReply(Channel& ch, char type, const T& record) {
  return sendReplyPayload(ch, type, json::encode(record));
}
[[nodiscard]] std::string replyTooLargeText();

// The refusals of a direction that the policy does not allow.
[[nodiscard]] std::string notSourceText();
[[nodiscard]] std::string notTargetText();

// Serves one session. Returns true only after a Q request.
[[nodiscard]] Result<bool> serveSession(Channel& ch, const Policy& policy, const SessionHooks* hooks);

// The agent's Hello; without a policy (the controller's own) both directions are allowed.
[[nodiscard]] Hello makeHello(const Policy* policy);
// Whether this process announces XXH3-128 digests (on unless switched off,
// so that tests can play a peer from before them).
void offerFastDigest(bool offer);
// The file digest for a conversation with `peer`: XXH3-128 when both sides
// announced it, otherwise SHA-256.
[[nodiscard]] DigestKind agreedDigest(const Hello& peer);
[[nodiscard]] std::string systemLabel();
[[nodiscard]] std::vector<Candidate> dataCandidates(const Policy* policy);
[[nodiscard]] StatRes statFor(const Policy& policy, const std::string& path);

// Deletes the running program file when it is a temporary agent copy (its
// name contains ".kv-agent-"), and then its folder when that is empty and is
// one the SSH bootstrap made (its name begins with ".kv-agent-"); failures
// are ignored.
void selfDeleteIfPushedCopy();

// The channel of agent-stdio over standardStreams(): its close() ends a
// read that is blocked on standard input.
[[nodiscard]] std::unique_ptr<Channel> stdioChannel(std::shared_ptr<ByteStream> stream);

// The hidden command agent-stdio: greeting, then one session on standard streams.
int cmdAgentStdio(const std::vector<std::string>& args);

}  // namespace kv
