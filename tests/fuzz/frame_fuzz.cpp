// The frame reader: a Channel over a stream that plays the input in pieces
// of changing size. Input: one byte picks the channel's limit, one byte
// seeds the piece sizes, the rest is the stream. What must hold:
// - every frame received is at most the limit long, and sending every frame
//   back gives exactly the bytes that were read (framing round trip);
// - the reader ends with "Frame zu groß" exactly at a header over the limit,
//   and otherwise with a lost connection where the stream ends; after a loss
//   every later receive and send reports the same loss;
// - each frame's payload keeps the properties of its record type;
// - memory: the two buffers, a payload buffer at most twice the bytes of its
//   frame that arrived (never the length a header only claims), and what
//   the records decode to.
#include <string>
#include <string_view>

#include "core/lang.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/records_check.hpp"

namespace {

using namespace kv;
using namespace kv::fuzz;

constexpr std::uint32_t kLimits[] = {Channel::kMaxPayload, Channel::kAuthLimit, 1000, 300000};

std::uint32_t headerLength(std::string_view header) {
  std::uint32_t length = 0;
  for (std::size_t i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>(header[i]);
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  setLang("");
  Choices choices(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint32_t limit = kLimits[choices.byte() % 4];
  const std::uint8_t pieceSeed = choices.byte();
  const std::string_view stream = choices.rest();

  startMeter();
  {
    auto input = std::make_shared<ScriptStream>(stream, pieceSeed);
    auto output = std::make_shared<ScriptStream>(std::string_view(), 0);
    auto split = std::make_shared<SplitStream>(input, output);
    Channel ch(split, "fuzz", nullptr);
    ch.setLimit(limit);

    std::size_t framed = 0;  // input bytes that made up whole frames
    Error end = Error::plain("");
    while (true) {
      // Flushes the frame sent back before reading on.
      auto frame = ch.recv();
      if (!frame) {
        end = frame.error();
        break;
      }
      require(frame->payload.size() <= limit, "a frame longer than the limit was received");
      framed += 5 + frame->payload.size();
      if (frame->type == 'E') {
        require(remoteFromPayload(frame->payload).kind() == ErrorKind::Remote, "an E frame did not become a remote error");
      } else if (const RecordType* type = recordTypeFor(frame->type)) {
        std::string problem = type->check(frame->payload, false);
        if (!problem.empty()) failed(problem);
      }
      require(static_cast<bool>(ch.send(frame->type, frame->payload)), "sending a received frame back failed");
    }
    require(output->written() == stream.substr(0, framed), "the frames sent back differ from the bytes read");

    std::string_view rest = stream.substr(framed);
    if (end.kind() == ErrorKind::Proto) {
      require(rest.size() >= 5 && headerLength(rest) > limit, "a frame within the limit was refused");
    } else {
      require(end.kind() == ErrorKind::ConnLost, "the reader ended with neither a loss nor a refused frame");
      require(rest.size() < 5 || rest.size() - 5 < headerLength(rest), "the stream was lost with a whole frame left");
      auto again = ch.recv();
      require(!again && again.error().kind() == ErrorKind::ConnLost, "a receive after the loss did not report it");
      auto sent = ch.send('x', "{}");
      require(!sent && sent.error().kind() == ErrorKind::ConnLost, "a send after the loss did not report it");
    }
  }
  requireBoundedMemory(size, kFixedAllowance + 3 * Channel::kBufferSize + (2 * kBytesPerInputByte + 3) * size,
                       "reading frames");
  return 0;
}
