// How the controller reaches the other server: over SSH with a pushed agent,
// or directly to a listening peer. A plain record; the code that reads it
// from the command line or the app lives with the connecting code.
#pragma once

#include <string>
#include <vector>

#include "net/key.hpp"

namespace kv {

// Over SSH with a pushed agent, or directly to a listening peer.
enum class ConnMode { Direct, Ssh };

struct ConnSpec {
  ConnMode mode = ConnMode::Direct;
  std::string sshTarget;  // user@host or host (IPv6 without brackets)
  int sshPort = 0;        // 0 or less: the ssh client's default
  std::string sshKey;     // private key file, may be empty
  std::vector<std::string> sshOpts;  // extra ssh options, in the order given
  std::string sshCmd;     // ssh program instead of the one found, may be empty
  bool sudo = false;      // run the agent with passwordless sudo
  bool keepAgent = false; // keep the agent in ~/.kovanta-agent on the server for the next run
  std::string host;       // direct mode
  int port = kDefaultPort;
  std::string key;        // pairing key, any form
  bool gui = false;       // set by the app: ssh's error output is kept for the message
};

}  // namespace kv
