// A Remote whose far end is a script on a thread instead of an agent: the
// script gets the channel after the Hello exchange and plays the agent's part
// frame by frame. Free of the test framework, so that benchmarks use it too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/channel.hpp"
#include "core/frames.hpp"
#include "core/requests.hpp"
#include "net/transport.hpp"
#include "sys/stream.hpp"

namespace kv::test {

struct ScriptedPeer {
  explicit ScriptedPeer(std::function<void(Channel&)> script) {
    auto [ours, theirs] = memoryPipePair();
    peer = std::make_unique<Channel>(std::shared_ptr<ByteStream>(std::move(theirs)), "controller");
    thread = std::thread([this, script] {
      Hello hello;
      hello.proto = kProtoVersion;
      hello.os = "posix";
      if (!recvAs<Hello>(*peer, kFrameHello) || !peer->sendMsg(kFrameHello, hello) || !peer->flush()) return;
      script(*peer);
    });
    auto handshaken = handshakeRemote(std::make_unique<Channel>(std::shared_ptr<ByteStream>(std::move(ours)), "peer"));
    if (handshaken) remote = std::move(*handshaken);
    else handshakeError = handshaken.error();
  }
  ~ScriptedPeer() {
    peer->close();
    if (thread.joinable()) thread.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::unique_ptr<Channel> peer;
  std::thread thread;
  Remote remote;
  std::optional<Error> handshakeError;
};

}  // namespace kv::test
