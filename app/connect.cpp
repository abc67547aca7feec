/*
 * Turns a connect request into a plan, and a plan into a connection with an agent. planSide only
 * checks and sorts the input and touches no network. attemptSide then goes by the plan's kind and
 * the mode in its spec, not by its method, which is there for the side's record. The local way
 * runs the agent on a thread of this process, whose life is tied to the controller's channel.
 */
#include "app/connect.hpp"

#include <memory>
#include <thread>

#include "agent/agent.hpp"
#include "agent/policy.hpp"
#include "core/channel.hpp"
#include "sys/stream.hpp"

namespace kv {

// These constants are visible to other sources only because the header declares them extern; a
// const object at namespace scope is otherwise private to its source.
const LocalText kSideUnknown{"unbekannte Seite", "unknown side"};
const LocalText kSideBusy{"Es läuft gerade ein Vorgang – bitte kurz warten.",
                          "Something is still running – please wait a moment."};
const LocalText kSideServerType{"unbekannter Server-Typ", "unknown server type"};
const LocalText kSideNeedsUser{"Bitte Benutzer und Server angeben, z. B. root@203.0.113.10",
                               "Enter user and server, e.g. root@203.0.113.10"};
const LocalText kSideNeedsAddress{"Bitte die Adresse des Servers eintragen (IP oder Name).",
                                  "Enter the server address (IP or name)."};
const LocalText kSideNotConnected{"Dieser Server ist nicht verbunden.", "This server is not connected."};
const LocalText kSideLost{"Die Verbindung wurde getrennt – bitte neu verbinden.",
                          "The connection was lost – please reconnect."};
const LocalText kSideCancelled{"Nach dem Abbruch getrennt – bitte neu verbinden.",
                               "Disconnected after the interruption – please reconnect."};

namespace {

// Takes blanks and double quotes in any mix from both ends; those inside the path stay.
std::string_view trimKeyPath(std::string_view path) {
  auto cut = [](char c) { return c == ' ' || c == '\t' || c == '"'; };
  while (!path.empty() && cut(path.front())) path.remove_prefix(1);
  while (!path.empty() && cut(path.back())) path.remove_suffix(1);
  return path;
}

// The local agent's thread, waited for when the controller's channel goes.
struct LocalSession {
  std::shared_ptr<ByteStream> controllerEnd;
  std::thread thread;
  // The pipe is closed before the join: the agent's session may be waiting for input, and the join
  // would then wait with it.
  ~LocalSession() {
    controllerEnd->close();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

Result<SidePlan> planSide(const SideRequest& request, std::string_view token) {
  if (request.kind != "linux" && request.kind != "windows" && request.kind != "local")
    return fail(Error::localized(kSideServerType));
  SidePlan plan;
  plan.kind = request.kind;
  plan.spec.mode = ConnMode::Direct;
  plan.spec.key = std::string(token);
  plan.spec.gui = true;
  // The spec is not used for a local side, because attemptSide looks at the kind first; the port
  // stays 0.
  if (request.kind == "local") {
    plan.method = request.method;
    return plan;
  }
  if (request.kind == "linux" && request.method == "ssh") {
    SSHTarget target = KV_TRY(parseSSHTarget(request.ssh));
    if (target.target.find('@') == std::string::npos) return fail(Error::localized(kSideNeedsUser));
    // Only what the operator entered: no pairing key, no sudo, no options.
    plan.spec = ConnSpec{};
    plan.spec.mode = ConnMode::Ssh;
    plan.spec.sshTarget = target.target;
    plan.spec.sshPort = target.port;
    plan.spec.sshKey = std::string(trimKeyPath(request.sshKey));
    plan.spec.gui = true;
    plan.method = "ssh";
    return plan;
  }
  // Windows arrives here with any method, Linux with any but "ssh". An address without a port gets
  // kDefaultPort.
  auto address = splitHostPort(request.host, kDefaultPort);
  if (!address) return fail(Error::localized(kSideNeedsAddress));
  plan.spec.host = address->host;
  plan.spec.port = address->port;
  plan.port = address->port;
  plan.method = "token";
  return plan;
}

Result<Remote> attemptSide(const SidePlan& plan, const AttemptOptions& options) {
  if (plan.kind == "local") return localRemote();
  if (plan.spec.mode == ConnMode::Ssh) {
    // openRemote takes nothing but the spec, so a caller's own agent source has to go through
    // connectSSH and the handshake here.
    if (!options.agents) return openRemote(plan.spec);
    return handshakeRemote(KV_TRY(connectSSH(plan.spec, options.agents)));
  }
  bool beamed = false;
  if (plan.kind == "linux") {
    BeamOutcome beam = beamAgent(plan.spec.host, plan.spec.port, plan.spec.key, options.agents, options.beam);
    // status can fail only after a loader has answered, so no direct connection is tried then.
    if (!beam.status) return fail(beam.status.error());
    beamed = beam.beamed;
  }
  auto remote = openRemote(plan.spec);
  // The agent the loader started opens its port only after the loader has
  // closed its own.
  for (int retry = 0; !remote && beamed && retry < options.retries; ++retry) {
    // With the defaults, 20 pauses of 400 ms give the agent 8 seconds, plus the time the attempts
    // take themselves. Without a beam the first failure is final.
    std::this_thread::sleep_for(options.pause);
    remote = openRemote(plan.spec);
  }
  return remote;
}

Result<Remote> localRemote() {
  auto [controllerEnd, agentEnd] = memoryPipePair();
  // Owned by the closing callback of the controller's channel. The agent's thread holds only
  // agentChannel and not the session; otherwise the session's destructor could run on the very
  // thread it joins.
  auto session = std::make_shared<LocalSession>();
  session->controllerEnd = std::shared_ptr<ByteStream>(std::move(controllerEnd));
  auto agentChannel = std::make_shared<Channel>(std::shared_ptr<ByteStream>(std::move(agentEnd)), "lokal");
  agentChannel->setLimit(16 * 1024 * 1024);
  session->thread = std::thread([agentChannel] {
    Policy everything;
    (void)serveSession(*agentChannel, everything, nullptr);
    agentChannel->close();
  });
  // The channel's close ends the session's pipe; dropping the channel waits for the session.
  auto channel = std::make_unique<Channel>(session->controllerEnd, "lokal",
                                           [session] { session->controllerEnd->close(); });
  channel->setLimit(16 * 1024 * 1024);
  // If the handshake fails, the channel goes away with it, and so the agent's thread is ended and
  // waited for on that way too.
  return handshakeRemote(std::move(channel));
}

std::string kindFromOS(std::string_view os) {
  if (os == "posix") return "linux";
  if (os == "windows") return "windows";
  return {};
}

}  // namespace kv
