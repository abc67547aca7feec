// How one side of the app gets its agent: this PC (an agent inside the
// process), SSH with a pushed agent, or a direct connection with the side's
// pairing key, to a Linux server pushed through the loader first. Checking
// a request happens at once; the attempt itself runs on the caller's
// background task and holds no lock of the app. The side record, its locks
// and its notifications belong to the app server.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/beam.hpp"
#include "core/error.hpp"
#include "net/conn_spec.hpp"
#include "net/ssh.hpp"
#include "net/transport.hpp"

namespace kv {

// The texts of a side, fixed and bilingual.
extern const LocalText kSideUnknown;         // "unbekannte Seite"
extern const LocalText kSideBusy;            // a connection attempt or a job is running
extern const LocalText kSideServerType;      // "unbekannter Server-Typ"
extern const LocalText kSideNeedsUser;       // an SSH target without a user
extern const LocalText kSideNeedsAddress;    // a direct connection without a usable address
extern const LocalText kSideNotConnected;    // a request to a side without a Remote
extern const LocalText kSideLost;            // the side's connection broke
extern const LocalText kSideCancelled;       // dropped at the end of a failed or cancelled job

// What the page sends to connect a side.
struct SideRequest {
  std::string kind;    // "linux", "windows" or "local"
  std::string method;  // "ssh" (with kind "linux") or anything else: direct
  std::string host;    // direct: address, optionally with ":port"
  std::string ssh;     // "user@host[:port]"
  std::string sshKey;  // key file; surrounding blanks and double quotes are dropped
};

// A request found sound: how to reach the side, and what the side records.
struct SidePlan {
  ConnSpec spec;
  std::string kind;
  std::string method;  // "token", "ssh", or for kind "local" the method as sent
  int port = 0;        // the direct connection's port; 0 when there is none
};

// Checks a request for a side whose pairing key is token. Its errors are
// the answer to the page's connect request; the side stays as it was.
[[nodiscard]] Result<SidePlan> planSide(const SideRequest& request, std::string_view token);

// What an attempt may be told beside the plan; the defaults are the app's.
struct AttemptOptions {
  AgentSource agents;  // the program pushed over SSH or to a loader; agentBlob when empty
  int retries = 20;    // direct connections after a beam, while the pushed agent starts
  std::chrono::milliseconds pause = std::chrono::milliseconds(400);
  BeamLimits beam;
};

// Connects as planned. Runs for seconds (SSH, a beam and its retries); the
// error's text is what the side shows in `err`.
[[nodiscard]] Result<Remote> attemptSide(const SidePlan& plan, const AttemptOptions& options = {});

// An agent inside this process, with no jail and both directions allowed,
// reached through an in-memory pipe. Closing the Remote ends it and waits
// for it.
[[nodiscard]] Result<Remote> localRemote();

// The side's kind after a connection, from the peer's operating system:
// "posix" → "linux", "windows" → "windows", anything else → empty.
[[nodiscard]] std::string kindFromOS(std::string_view os);

}  // namespace kv
