// WebSocket framing over real TCP on 127.0.0.1: a WsStream at one end and,
// at the other, a peer that writes frames built here byte by byte and reads
// back what the stream answered. Then TLS and the pairing exchange running
// inside a WebSocket, and the keep-alive.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "core/lang.hpp"
#include "net/ws.hpp"
#include "net_helpers.hpp"
#include "support/random.hpp"

namespace kv {
namespace {

using Key = std::array<unsigned char, 4>;

struct TcpPair {
  std::shared_ptr<ByteStream> dialled, accepted;
};

TcpPair tcpPair() {
  auto listener = TcpListener::open("127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error().text());
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  auto dialled = tcpConnect("127.0.0.1", (*listener)->port(), std::chrono::seconds(5));
  auto conn = accepted.get();
  if (!dialled || !conn) throw std::runtime_error("no TCP connection on 127.0.0.1");
  return {dialled->stream, conn->stream};
}

// A frame as a peer writes it, built without net/ws: the first byte as
// given (FIN, reserved bits, opcode), the shortest length form unless
// `lengthCode` forces one, masked when a key is given.
std::string frame(unsigned char first, std::string_view payload, std::optional<Key> key = std::nullopt,
                  std::optional<std::uint64_t> announced = std::nullopt) {
  std::uint64_t length = announced.value_or(payload.size());
  std::string out(1, static_cast<char>(first));
  unsigned char maskBit = key ? 0x80 : 0;
  if (length <= 125) {
    out += static_cast<char>(maskBit | length);
  } else if (length <= 0xffff) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(length >> (8 * i));
  }
  if (key) {
    out.append(reinterpret_cast<const char*>(key->data()), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ (*key)[i % 4]);
  } else {
    out += payload;
  }
  return out;
}

constexpr Key kKey = {0x37, 0xfa, 0x21, 0x3d};

// A frame the stream wrote, read raw and unmasked.
struct SeenFrame {
  unsigned char first = 0;
  bool masked = false;
  std::string header;  // the bytes before the masking key
  std::string payload;
};

std::optional<SeenFrame> readFrame(ByteStream& s) {
  SeenFrame f;
  char head[2];
  if (!readFull(s, head)) return std::nullopt;
  f.first = static_cast<unsigned char>(head[0]);
  f.masked = (head[1] & 0x80) != 0;
  f.header.assign(head, 2);
  std::uint64_t length = head[1] & 0x7f;
  if (length >= 126) {
    std::string ext(length == 126 ? 2 : 8, '\0');
    if (!readFull(s, ext)) return std::nullopt;
    f.header += ext;
    length = 0;
    for (char c : ext) length = length << 8 | static_cast<unsigned char>(c);
  }
  Key key{};
  if (f.masked && !readFull(s, std::span<char>(reinterpret_cast<char*>(key.data()), 4))) return std::nullopt;
  f.payload.resize(length);
  if (!readFull(s, f.payload)) return std::nullopt;
  if (f.masked)
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  return f;
}

// Everything the stream wrote until its end, as "opcode:payload" items.
std::vector<std::string> answers(ByteStream& s, bool expectMasked) {
  std::vector<std::string> out;
  while (auto f = readFrame(s)) {
    EXPECT_EQ(f->masked, expectMasked);
    out.push_back(fmt::format("{}:{}", f->first & 0x0f, f->payload));
  }
  return out;
}

std::string readToEnd(ByteStream& s, std::optional<Error>& error) {
  std::string out;
  char buf[70000];
  while (true) {
    auto n = s.readSome(buf);
    if (!n) {
      error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(WsHandshake, AcceptKeyOfTheStandardsExample) {
  EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsMask, WordByWordEqualsByteByByte) {
  std::string data = test::randomBytes(300, 7);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t n : {0u, 1u, 3u, 7u, 8u, 9u, 31u, 32u, 33u, 100u, 291u}) {
      for (std::uint64_t position = 0; position < 6; ++position) {
        std::string expected(data.substr(offset, n));
        for (std::size_t i = 0; i < n; ++i) expected[i] = static_cast<char>(expected[i] ^ kKey[(position + i) % 4]);
        std::string out(n + 8, '\0');
        wsMask(out.data() + offset % 3, data.data() + offset, n, kKey, position);
        EXPECT_EQ(out.substr(offset % 3, n), expected) << offset << " " << n << " " << position;
        std::string inPlace = data;
        wsMask(inPlace.data() + offset, inPlace.data() + offset, n, kKey, position);
        EXPECT_EQ(inPlace.substr(offset, n), expected);
      }
    }
  }
}

// The frames a stream writes: headers of every length form, data cut into
// frames of 60,000 bytes, masking at the client only, nothing for no data.
TEST(WsStream, WritesWholeFramesOfAtMost60000Bytes) {
  for (WsRole role : {WsRole::Server, WsRole::Client}) {
    TcpPair tcp = tcpPair();
    WsStream ws(tcp.dialled, role);
    const std::string data = test::randomBytes(150000, 3);
    auto writer = std::async(std::launch::async, [&] {
      bool ok = ws.writeAll("") && ws.writeAll(data);
      for (std::size_t size : {125u, 126u, 65535u, 65536u})
        ok = ok && ws.writeFrame(WsOpcode::Binary, data.substr(0, size));
      return ok;
    });
    bool masked = role == WsRole::Client;
    std::string joined;
    for (std::size_t expected : {60000u, 60000u, 30000u}) {
      auto f = readFrame(*tcp.accepted);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->first, 0x82);
      EXPECT_EQ(f->masked, masked);
      EXPECT_EQ(f->payload.size(), expected);
      joined += f->payload;
    }
    EXPECT_TRUE(joined == data);
    const char mask = masked ? '\x80' : 0;
    const std::string headers[] = {
        {'\x82', static_cast<char>(mask | 125)},
        {'\x82', static_cast<char>(mask | 126), 0, 126},
        {'\x82', static_cast<char>(mask | 126), '\xff', '\xff'},
        {'\x82', static_cast<char>(mask | 127), 0, 0, 0, 0, 0, 1, 0, 0},
    };
    for (const auto& header : headers) {
      auto f = readFrame(*tcp.accepted);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->header, header);
    }
    EXPECT_TRUE(writer.get());
  }
}

// What a WsStream reads from a peer's frames, how it ends and what it
// answers: one row per case.
TEST(WsStream, ReadsPeerFrames) {
  struct Case {
    const char* what;
    WsRole role;
    std::string sent;
    std::string read;
    const char* error;  // nullptr: the stream ends cleanly
    std::vector<std::string> answered;
  };
  const std::string big = test::randomBytes(70000, 5);
  const std::string ping126(126, 'p');
  const Case cases[] = {
      {"a text frame and its continuations are one byte stream", WsRole::Server,
       frame(0x01, "Hello, ", kKey) + frame(0x00, "Web", kKey) + frame(0x80, "Socket", kKey) + frame(0x88, "", kKey),
       "Hello, WebSocket", nullptr, {"8:"}},
      {"a ping between two fragments is answered with its payload", WsRole::Server,
       frame(0x02, "abc", kKey) + frame(0x89, "are you there", kKey) + frame(0x80, "def", kKey) +
           frame(0x88, "", kKey),
       "abcdef", nullptr, {"10:are you there", "8:"}},
      {"pongs and reserved control opcodes are skipped", WsRole::Server,
       frame(0x8a, "late", kKey) + frame(0x8b, "?", kKey) + frame(0x82, "data", kKey) + frame(0x88, "", kKey),
       "data", nullptr, {"8:"}},
      {"reserved data opcodes and empty frames are data", WsRole::Server,
       frame(0x83, "zz", kKey) + frame(0x82, "", kKey) + frame(0x82, "!", kKey) + frame(0x88, "", kKey), "zz!",
       nullptr, {"8:"}},
      {"a close with status and reason is answered with an empty close", WsRole::Server,
       frame(0x82, "x", kKey) + frame(0x88, "\x03\xe8" "bye", kKey) + frame(0x82, "after the close", kKey), "x",
       nullptr, {"8:"}},
      {"long frames in both extended length forms", WsRole::Server,
       frame(0x82, big.substr(0, 300), kKey) + frame(0x82, big, kKey) + frame(0x88, "", kKey),
       big.substr(0, 300) + big, nullptr, {"8:"}},
      {"a client reads unmasked frames", WsRole::Client, frame(0x82, "plain") + frame(0x88, ""), "plain", nullptr,
       {"8:"}},
      {"a server refuses an unmasked frame", WsRole::Server, frame(0x82, "a") + frame(0x82, "plain"), "",
       "websocket: unmaskierte Nachricht", {"8:\x03\xea"}},
      {"reserved bits refuse the frame", WsRole::Server, frame(0x82, "ok", kKey) + frame(0xc2, "deflated", kKey), "ok",
       "websocket: reservierte Bits gesetzt", {"8:\x03\xea"}},
      {"reserved bits refuse the frame at a client too", WsRole::Client, frame(0x92, "x"), "",
       "websocket: reservierte Bits gesetzt", {"8:\x03\xea"}},
      {"a control frame of 126 bytes", WsRole::Server, frame(0x89, ping126, kKey), "",
       "websocket: ungültige Steuernachricht", {"8:\x03\xea"}},
      {"a frame announcing 64 MiB and one byte, refused before its payload", WsRole::Server,
       frame(0x82, "", kKey, 67108865).substr(0, 10), "", "websocket: Nachricht zu groß", {"8:\x03\xf1"}},
      {"a length with the highest bit set", WsRole::Client, frame(0x82, "", std::nullopt, 1ull << 63), "",
       "websocket: Nachricht zu groß", {"8:\x03\xf1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TcpPair tcp = tcpPair();
    WsStream ws(tcp.accepted, c.role);
    std::thread peer([&] { EXPECT_TRUE(tcp.dialled->writeAll(c.sent)); });
    std::optional<Error> error;
    std::string read = readToEnd(ws, error);
    peer.join();
    EXPECT_TRUE(read == c.read) << read.size();
    if (c.error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->text(), c.error);
      // Every later read reports the same.
      char buf[8];
      auto again = ws.readSome(buf);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text(), c.error);
    } else {
      EXPECT_FALSE(error) << error->text();
    }
    ws.close();
    EXPECT_EQ(answers(*tcp.dialled, c.role == WsRole::Client), c.answered);
  }
}

TEST(WsStream, APeerThatHangsUpInsideAFrameIsALostConnection) {
  TcpPair tcp = tcpPair();
  WsStream ws(tcp.accepted, WsRole::Server);
  ASSERT_TRUE(tcp.dialled->writeAll(frame(0x82, "abcdefghij", kKey).substr(0, 2 + 4 + 3)));
  tcp.dialled->close();
  std::optional<Error> error;
  EXPECT_EQ(readToEnd(ws, error), "abc");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::ConnLost);
}

TEST(WsStream, AFrameOf64MiBIsAccepted) {
  TcpPair tcp = tcpPair();
  WsStream ws(tcp.accepted, WsRole::Server);
  // A zero key leaves the payload as it is, so the peer needs no copy to mask.
  std::string payload;
  const std::string block = test::randomBytes(1 << 20, 9);
  for (int i = 0; i < 64; ++i) {
    payload += block;
    payload[static_cast<std::size_t>(i) << 20] = static_cast<char>(i);  // so a block out of place shows
  }
  std::thread peer([&] {
    std::string head = frame(0x82, "", Key{0, 0, 0, 0}, payload.size());
    EXPECT_TRUE(tcp.dialled->writeAll2(head, payload));
    EXPECT_TRUE(tcp.dialled->writeAll(frame(0x88, "", kKey)));
  });
  std::optional<Error> error;
  std::string read = readToEnd(ws, error);
  peer.join();
  EXPECT_FALSE(error);
  EXPECT_TRUE(read == payload) << read.size();
}

// A writer blocked by a peer that reads nothing holds the write lock; the
// reader must still get on, and its pong goes out right after the writer's
// frame once the peer reads again.
TEST(WsStream, APingDoesNotStallTheReaderBehindABlockedWriter) {
  TcpPair tcp = tcpPair();
  auto ws = std::make_shared<WsStream>(tcp.accepted, WsRole::Client);
  const std::string data = test::randomBytes(32 << 20, 11);
  auto writer = std::async(std::launch::async, [&] { return ws->writeAll(data); });
  // Enough for the socket buffers to fill and the writer to block.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(tcp.dialled->writeAll(frame(0x89, "ping!") + frame(0x82, "after the ping")));
  auto reader = std::async(std::launch::async, [&] {
    char buf[64];
    auto n = ws->readSome(buf);
    return n ? std::string(buf, *n) : std::string("failed");
  });
  if (reader.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ws->close();
    tcp.dialled->close();
    FAIL() << "the reader waited for the blocked writer";
  }
  EXPECT_EQ(reader.get(), "after the ping");
  std::string received;
  bool ponged = false;
  while (received.size() < data.size()) {
    auto f = readFrame(*tcp.dialled);
    ASSERT_TRUE(f);
    if ((f->first & 0x0f) == 10) {
      EXPECT_EQ(f->payload, "ping!");
      ponged = true;
    } else {
      received += f->payload;
    }
  }
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(received == data);
  if (!ponged) {
    auto f = readFrame(*tcp.dialled);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first & 0x0f, 10);
    EXPECT_EQ(f->payload, "ping!");
  }
}

TEST(WsStream, CloseFromAnotherThreadEndsABlockedRead) {
  TcpPair tcp = tcpPair();
  WsStream ws(tcp.accepted, WsRole::Server);
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return ws.readSome(buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ws.close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(ws.writeAll("late"));
  ws.close();  // again: nothing more
  EXPECT_EQ(answers(*tcp.dialled, false), std::vector<std::string>{"8:"});
}

// The keep-alive pings at every interval; a peer that answers stays
// connected however long, one that stays silent is cut after 2.5 intervals.
TEST(WsStream, KeepAliveKeepsAnAnsweringPeerAndCutsASilentOne) {
  TcpPair tcp = tcpPair();
  auto ws = std::make_shared<WsStream>(tcp.dialled, WsRole::Client);
  ws->keepAlive(std::chrono::milliseconds(300));
  auto reader = std::async(std::launch::async, [&] {
    std::optional<Error> error;
    std::string read = readToEnd(*ws, error);
    return std::pair(read, error);
  });
  // Six pings answered: more than twice the silence allowed.
  for (int i = 0; i < 6; ++i) {
    auto f = readFrame(*tcp.accepted);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 0x89);
    EXPECT_TRUE(f->masked);
    EXPECT_EQ(f->payload, "");
    ASSERT_TRUE(tcp.accepted->writeAll(frame(0x8a, "")));
  }
  ASSERT_TRUE(tcp.accepted->writeAll(frame(0x82, "still here")));
  // Then silence.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [read, error] = reader.get();
  EXPECT_EQ(read, "still here");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::ConnLost);
  ASSERT_TRUE(error->cause());
  EXPECT_EQ(error->cause()->text(), "websocket: die Gegenstelle antwortet nicht mehr");
}

// TLS runs inside a WebSocket as over TCP, one thread reading while another
// writes in each direction; so does the pairing exchange of a listener.
TEST(WsStream, CarriesTlsBothWaysAtOnce) {
  TcpPair tcp = tcpPair();
  auto client = std::make_shared<WsStream>(tcp.dialled, WsRole::Client);
  auto server = std::make_shared<WsStream>(tcp.accepted, WsRole::Server);
  auto config = newServerTLS();
  ASSERT_TRUE(config);
  auto accepted = std::async(std::launch::async, [&] { return TlsStream::accept(**config, server); });
  auto tlsClient = TlsStream::connect(client);
  auto tlsServer = accepted.get();
  ASSERT_TRUE(tlsClient && tlsServer);
  const std::string up = test::randomBytes(9 << 20, 1), down = test::randomBytes(7 << 20, 2);
  auto upWriter = std::async(std::launch::async, [&] { return (*tlsClient)->writeAll(up); });
  auto downWriter = std::async(std::launch::async, [&] { return (*tlsServer)->writeAll(down); });
  auto upRead = std::async(std::launch::async, [&] {
    std::string got(up.size(), '\0');
    return readFull(**tlsServer, got) ? got : std::string();
  });
  std::string downRead(down.size(), '\0');
  EXPECT_TRUE(readFull(**tlsClient, downRead));
  EXPECT_TRUE(upWriter.get());
  EXPECT_TRUE(downWriter.get());
  EXPECT_TRUE(upRead.get() == up);
  EXPECT_TRUE(downRead == down);
}

TEST(WsStream, CarriesThePairingExchangeAndASession) {
  test::CapturedOutput output;
  ListenCfg cfg;
  cfg.key = test::kTestKey;
  cfg.port = 0;
  auto server = newServer(output, cfg);
  ASSERT_TRUE(server) << server.error().text();
  TcpPair tcp = tcpPair();
  auto agentSide = std::make_shared<WsStream>(tcp.dialled, WsRole::Client, "", "hub.example:0");
  auto appSide = std::make_shared<WsStream>(tcp.accepted, WsRole::Server);
  // The agent dials out and then serves, as a hub agent does.
  std::thread agent([&] { (*server)->handle(Connection{agentSide, agentSide->label()}); });
  auto channel = clientHandshake(appSide, test::kTestKey, "Server");
  ASSERT_TRUE(channel) << channel.error().text();
  auto remote = handshakeRemote(std::move(*channel));
  ASSERT_TRUE(remote) << remote.error().text();
  EXPECT_EQ(remote->peer().proto, kProtoVersion);
  remote->close();
  agent.join();
  EXPECT_TRUE(output.contains("Verbunden mit hub.example")) << output.all();
}

}  // namespace
}  // namespace kv
