// A real `kovanta agent-stdio` child held as a Remote, the way a controller
// holds an agent it reached through SSH. For the test programs above net/.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/stream.hpp"
#include "net/socket.hpp"
#include "net/transport.hpp"
#include "support/support.hpp"

namespace kv::test {

struct AgentRemote {
  std::unique_ptr<Child> child;
  Remote remote;  // closed before the child is waited for
};

// The child runs in opts' folder; closing the Remote's channel closes the
// pipes, so a read blocked on it ends at once.
inline AgentRemote startAgentRemote(const RunOptions& opts) {
  AgentRemote agent;
  agent.child = Child::start({kovantaBinary(), "agent-stdio"}, opts);
  std::string greeting(kAgentGreeting.size(), '\0');
  EXPECT_TRUE(readFull(*agent.child->stream(), std::span<char>(greeting.data(), greeting.size())));
  EXPECT_EQ(greeting, kAgentGreeting);
  auto remote = handshakeRemote(std::make_unique<Channel>(agent.child->stream(), "agent"));
  EXPECT_TRUE(remote) << remote.error().text();
  if (remote) agent.remote = std::move(*remote);
  return agent;
}

// One line of a child's output, without its line feed; empty at the end.
inline std::string readLineFrom(ByteStream& stream) {
  std::string line;
  char c = 0;
  while (readFull(stream, std::span<char>(&c, 1)) && c != '\n') line += c;
  return line;
}

// Starts `kovanta` with args (listen or agent on a port) and returns once it
// has printed the line that names its port.
inline std::unique_ptr<Child> startListening(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv{kovantaBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Child::start(argv, opts);
  for (int i = 0; i < 100; ++i) {
    std::string line = readLineFrom(*child->stream());
    if (line.find("Port") != std::string::npos || line.find("port") != std::string::npos) break;
    if (line.empty() && i > 50) break;
  }
  return child;
}

// A TCP port that nothing listens on just now.
inline int freePort() {
  auto listener = TcpListener::open("127.0.0.1", 0);
  EXPECT_TRUE(listener);
  return listener ? (*listener)->port() : 0;
}

}  // namespace kv::test
