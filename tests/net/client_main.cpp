// A controller of its own process for the connection tests: it connects to
// a listening peer and says hello, or pushes a folder into it with a local
// Sender, so a test can kill it mid-transfer or run it alone in a chroot.
// The key comes from KV_KEY.
//
//   kv_net_client hello HOST PORT
//   kv_net_client push HOST PORT SOURCE TARGET [BYTES-PER-SECOND]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/transport.hpp"
#include "sync/sender.hpp"

using namespace kv;

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  const char* key = std::getenv("KV_KEY");
  if ((command != "hello" || argc != 4) && (command != "push" || argc < 6) ) {
    std::fprintf(stderr, "usage: kv_net_client hello HOST PORT | push HOST PORT SOURCE TARGET [BYTES-PER-SECOND]\n");
    return 2;
  }
  ConnSpec spec;
  spec.mode = ConnMode::Direct;
  spec.host = argv[2];
  spec.port = std::atoi(argv[3]);
  spec.key = key ? key : "";
  Status outcome = [&]() -> Status {
    Remote remote = KV_TRY(openRemote(spec));
    std::printf("connected to %s (%s)\n", remote.label().c_str(), remote.peer().system.c_str());
    std::fflush(stdout);
    if (command == "push") {
      RecvReq request;
      request.dst = argv[5];
      request.peerOS = "posix";
      KV_TRY(remote.channel().sendMsg(kFrameReceiveRequest, request));
      (void)KV_TRY(recvAs<OKMsg>(remote.channel(), kFrameAccepted));
      SenderConfig config;
      config.src = argv[4];
      config.peerOS = remote.peer().os;
      if (argc > 6) config.opts.bwLimit = std::atoll(argv[6]);
      Sender sender(remote.channel(), config);
      auto received = KV_TRY(sender.run());
      std::printf("pushed %lld files\n", static_cast<long long>(received.okFiles));
    }
    remote.close();
    return {};
  }();
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().text().c_str());
    return 1;
  }
  return 0;
}
