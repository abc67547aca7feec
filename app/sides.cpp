#include "app/sides.hpp"

#include <utility>

#include "agent/agent.hpp"
#include "agent/policy.hpp"
#include "core/frames.hpp"
#include "sys/stream.hpp"

namespace kv {

namespace {

// The pipe between the app and its own agent; one frame fits, so a reply
// never waits for the app to read the one before.
constexpr std::size_t kLocalPipeBytes = 1 << 20;

}  // namespace

SideLink::SideLink(Remote remote, std::thread agent, std::shared_ptr<Channel> agentChannel)
    : remote_(std::move(remote)), peer_(remote_.peer()), agentChannel_(std::move(agentChannel)),
      agent_(std::move(agent)) {
  // The Remote is closed only by the destructor, so its channel stays for
  // cut() from other threads until then.
  if (remote_.connected()) channel_ = &remote_.channel();
}

SideLink::~SideLink() {
  remote_.close();
  if (agentChannel_) agentChannel_->close();
  if (agent_.joinable()) agent_.join();
}

void SideLink::cut() {
  if (channel_) channel_->close();
}

Result<std::shared_ptr<SideLink>> localRemote() {
  auto [agentEnd, appEnd] = memoryPipePair(kLocalPipeBytes);
  auto agentChannel = std::make_shared<Channel>(std::shared_ptr<ByteStream>(std::move(agentEnd)), "lokal");
  Policy policy = KV_TRY(newPolicy("", true, true));
  std::thread agent([agentChannel, policy = std::move(policy)] {
    (void)serveSession(*agentChannel, policy, nullptr);
    agentChannel->close();
  });
  auto appChannel = std::make_unique<Channel>(std::shared_ptr<ByteStream>(std::move(appEnd)), "lokal");
  auto remote = handshakeRemote(std::move(appChannel));
  if (!remote) {
    agentChannel->close();
    agent.join();
    return fail(std::move(remote).error());
  }
  return std::make_shared<SideLink>(std::move(*remote), std::move(agent), std::move(agentChannel));
}

std::string kindFromOS(const std::string& os) {
  if (os == "posix") return "linux";
  if (os == "windows") return "windows";
  return {};
}

Result<ListRes> listFolder(Remote& remote, const std::string& path) {
  KV_TRY(remote.channel().sendMsg(kFrameList, ListReq{path}));
  return recvAs<ListRes>(remote.channel(), kFrameListReply);
}

}  // namespace kv
