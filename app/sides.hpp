// The app's two sides, src (the old server) and dst (the new one): what
// the page sees of each, the open connection to its agent, and this PC as
// a side of its own (an agent inside the app's process).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "core/requests.hpp"
#include "net/transport.hpp"

namespace kv {

// The connection of one side to its agent; the agent of this PC belongs to
// its Remote. Threads: cut() from any; the Remote only by whoever holds the
// side's request lock (or by the last owner).
class SideLink {
 public:
  explicit SideLink(Remote remote);
  ~SideLink();  // says goodbye, closes, and waits for a local agent
  SideLink(const SideLink&) = delete;
  SideLink& operator=(const SideLink&) = delete;

  [[nodiscard]] Remote& remote() { return remote_; }
  [[nodiscard]] const Hello& peer() const { return peer_; }
  // Closes the channel: a request under way on another thread fails at once.
  void cut();

 private:
  Remote remote_;
  Hello peer_;  // kept apart from the Remote, which a closing thread may empty
  Channel* channel_ = nullptr;  // the Remote's, which keeps it until this ends
};

// One side. Every field is guarded by the server's lock, but `op`, which
// serialises the requests sent over the link and is never taken while
// holding the server's lock.
struct AppSide {
  std::string kind = "linux";  // "linux", "windows" or "local"
  std::string method = "token";
  std::string host;
  int port = 47600;
  std::string token;  // the side's pairing key
  std::string ssh;
  std::string sshKey;
  bool busy = false;
  std::string err;
  std::optional<Hello> info;
  std::shared_ptr<SideLink> link;
  std::shared_ptr<std::mutex> op = std::make_shared<std::mutex>();
};

}  // namespace kv
