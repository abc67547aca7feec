// The loader: a command for a Linux server that has python3 but no agent.
// Pasted there, it waits on the side's port for the app, which pushes the
// agent for the server's processor over one TCP connection, signed with the
// side's pairing key; the loader then runs it as the agent of that key.
// This file makes the command and pushes the agent; connecting to the agent
// afterwards is the side's business.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/ssh.hpp"

namespace kv {

// The shell command for the side: `sudo python3 -` with the loader's program
// in a here-document, so that neither the program nor the key it holds
// shows in the process list.
[[nodiscard]] std::string loaderCommand(std::string_view token, int port);

// How long pushing may take; a test makes them short.
struct BeamLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  std::chrono::milliseconds greeting = std::chrono::milliseconds(2500);
  std::chrono::milliseconds push = std::chrono::seconds(180);
};

// beamed: a loader answered, so an agent may be starting there. Without a
// loader (nothing listens, or an agent that listens itself) beamed is false
// and status is success: the side then connects directly.
struct BeamOutcome {
  bool beamed = false;
  Status status;
};

// Pushes the agent to a loader waiting on host:port. agents gives the
// program for an architecture ("amd64", "arm64"); agentBlob by default.
[[nodiscard]] BeamOutcome beamAgent(const std::string& host, int port, std::string_view key,
                                    const AgentSource& agents = {}, const BeamLimits& limits = {});

}  // namespace kv
