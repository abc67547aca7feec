// The WebSocket frame reader: a WsStream over a stream that plays the input
// in pieces of changing size, read with buffers of changing size. Input: one
// byte picks the side (server or client), one seeds the piece sizes, one the
// read sizes, the rest is what the peer sent. What must hold, against a
// plain model of the framing written here:
// - the bytes read are exactly the data frames' payloads, unmasked;
// - the stream ends cleanly at a close frame, with the model's error at an
//   oversized frame, an oversized control frame, set reserved bits or (at a
//   server) an unmasked frame, and otherwise with a lost connection where
//   the input ends; a later read reports the same;
// - what it wrote back are whole frames, masked at a client only: a pong
//   with each ping's payload, then the close (empty, or with the status of
//   the refusal);
// - memory: the stream's buffer and the data read, never a length that a
//   header only claims.
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lang.hpp"
#include "fuzz/fuzz.hpp"
#include "net/ws.hpp"

namespace {

using namespace kv;
using namespace kv::fuzz;

struct Answer {
  unsigned opcode;
  std::string payload;
  bool operator==(const Answer&) const = default;
};

struct Model {
  std::string data;
  std::vector<Answer> answers;
  bool clean = false;      // ended at a close frame
  std::string errorText;   // a refused frame; empty with !clean: lost
};

std::string status(unsigned code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}; }

Model model(std::string_view in, bool server) {
  Model m;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  auto refuse = [&](const char* text, unsigned code) {
    m.errorText = text;
    m.answers.push_back({8, status(code)});
    return m;
  };
  std::size_t pos = 0;
  while (true) {
    if (in.size() - pos < 2) return m;
    unsigned opcode = byte(pos) & 0x0f;
    bool reserved = byte(pos) & 0x70;
    bool masked = byte(pos + 1) & 0x80;
    unsigned code = byte(pos + 1) & 0x7f;
    std::size_t extended = code == 126 ? 2 : code == 127 ? 8 : 0;
    if (in.size() - pos < 2 + extended) return m;
    std::uint64_t length = code;
    if (extended) {
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = length << 8 | byte(pos + 2 + i);
    }
    if (length > kWsMaxInFrame) return refuse("websocket: Nachricht zu groß", 1009);
    if (reserved) return refuse("websocket: reservierte Bits gesetzt", 1002);
    if (server && !masked) return refuse("websocket: unmaskierte Nachricht", 1002);
    if (opcode >= 8 && length > kWsMaxControl) return refuse("websocket: ungültige Steuernachricht", 1002);
    pos += 2 + extended;
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
      if (in.size() - pos < 4) return m;
      for (int i = 0; i < 4; ++i) key[i] = byte(pos + i);
      pos += 4;
    }
    std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(length, in.size() - pos));
    std::string payload(in.substr(pos, available));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    pos += available;
    if (opcode < 8) {
      m.data += payload;
      if (available < length) return m;
      continue;
    }
    if (available < length) return m;
    if (opcode == 8) {
      m.answers.push_back({8, ""});
      m.clean = true;
      return m;
    }
    if (opcode == 9) m.answers.push_back({10, payload});
  }
}

// The frames written back, checked to be whole and masked as the side says.
std::vector<Answer> written(std::string_view out, bool server) {
  std::vector<Answer> frames;
  while (!out.empty()) {
    require(out.size() >= 2, "a cut frame header was written");
    auto b0 = static_cast<unsigned char>(out[0]), b1 = static_cast<unsigned char>(out[1]);
    require((b0 & 0xf0) == 0x80, "a frame without FIN or with reserved bits was written");
    require(static_cast<bool>(b1 & 0x80) == !server, "a frame was written masked at a server or plain at a client");
    std::size_t length = b1 & 0x7f;
    require(length <= kWsMaxControl, "a control frame over 125 bytes was written");
    std::size_t header = 2 + (server ? 0 : 4);
    require(out.size() >= header + length, "a cut frame was written");
    std::string payload(out.substr(header, length));
    if (!server)
      for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ out[2 + i % 4]);
    frames.push_back({b0 & 0x0fu, payload});
    out.remove_prefix(header + length);
  }
  return frames;
}

constexpr std::size_t kReadSizes[] = {1, 2, 7, 125, 4096, 16384, 70000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  setLang("");
  Choices choices(std::string_view(reinterpret_cast<const char*>(data), size));
  const bool server = (choices.byte() & 1) == 0;
  const std::uint8_t pieceSeed = choices.byte();
  std::uint32_t readSeed = choices.byte() | 0x100u;
  const std::string_view stream = choices.rest();
  const Model expected = model(stream, server);

  startMeter();
  {
    auto input = std::make_shared<ScriptStream>(stream, pieceSeed);
    auto output = std::make_shared<ScriptStream>(std::string_view(), 0);
    auto split = std::make_shared<SplitStream>(input, output);
    WsStream ws(split, server ? WsRole::Server : WsRole::Client);

    std::string got;
    std::vector<char> buf(70000);
    std::optional<Error> end;
    while (true) {
      readSeed ^= readSeed << 13;
      readSeed ^= readSeed >> 17;
      readSeed ^= readSeed << 5;
      std::size_t want = kReadSizes[readSeed % std::size(kReadSizes)];
      auto n = ws.readSome(std::span<char>(buf.data(), want));
      if (!n) {
        end = n.error();
        break;
      }
      if (*n == 0) break;
      require(*n <= want, "a read returned more than asked for");
      got.append(buf.data(), *n);
    }
    require(got == expected.data, "the bytes read differ from the data frames' payloads");
    if (expected.clean) {
      require(!end, "the stream failed where the peer closed it");
    } else if (!expected.errorText.empty()) {
      require(end && end->text() == expected.errorText, "a refused frame gave another error");
    } else {
      require(end && end->kind() == ErrorKind::ConnLost, "the end of the input was no lost connection");
    }
    char one[1];
    auto again = ws.readSome(one);
    require(end ? (!again && again.error().text() == end->text()) : (again && *again == 0),
            "a read after the end did not report it again");
    require(written(output->written(), server) == expected.answers, "the frames written back differ from the model");
  }
  requireBoundedMemory(size, kFixedAllowance + kWsReadBuffer + 4 * size, "reading WebSocket frames");
  return 0;
}
