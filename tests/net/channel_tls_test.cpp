// The channel suite over TLS on a loopback TCP connection: the transport
// that carries every direct connection in production.
#include <gtest/gtest.h>

#include <future>

#include "net/socket.hpp"
#include "net/tls.hpp"
#include "support/channel_suite.hpp"

namespace kv {
namespace {

using test::ChannelTest;
using test::Ends;
using test::Transport;

// Accepting and dialling have to overlap, and so do the two halves of the TLS handshake, so the
// listening side of each step runs in a std::async thread while this one connects. A failed step
// is recorded with EXPECT and gives empty Ends: the ASSERT macros cannot be used in a function
// that returns a value.
Ends tlsOverTcpEnds() {
  // Port 0 lets the system pick a free port, which port() then tells.
  auto listener = TcpListener::open("127.0.0.1", 0);
  EXPECT_TRUE(listener);
  if (!listener) return {};
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  auto dialled = tcpConnect("127.0.0.1", (*listener)->port(), std::chrono::seconds(5));
  auto conn = accepted.get();
  EXPECT_TRUE(dialled && conn);
  if (!dialled || !conn) return {};
  auto config = newServerTLS();
  EXPECT_TRUE(config);
  if (!config) return {};
  auto server = std::async(std::launch::async, [&] { return TlsStream::accept(**config, conn->stream); });
  auto client = TlsStream::connect(dialled->stream);
  auto served = server.get();
  EXPECT_TRUE(client && served);
  if (!client || !served) return {};
  return {*client, *served};
}

INSTANTIATE_TEST_SUITE_P(Tls, ChannelTest, ::testing::Values(std::make_pair("tls", Transport(tlsOverTcpEnds))),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace kv
