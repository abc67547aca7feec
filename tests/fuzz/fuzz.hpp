// What every fuzz target shares: failing loudly (so that AFL++ and the replay
// programs both see a crash), taking choices from the front of an input,
// the allocation meter behind the bounded-memory checks, a byte stream that
// plays one input to the code under test and collects what it answers, the
// checks on the frames it answered with, and a scratch folder on disk.
// A target runs one input at a time on one thread; only the meter is shared
// with threads the code under test starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/stream.hpp"

namespace kv::fuzz {

// Reports a broken property and aborts, which both AFL++ and ctest count as a
// failure (the sanitizers print the stack for their own reports).
[[noreturn]] void failed(std::string_view what);
inline void require(bool holds, std::string_view what) {
  if (!holds) failed(what);
}

// Choices taken from the front of an input; what is left is the real data.
// Past the end every choice is zero, so any input is a valid one.
class Choices {
 public:
  explicit Choices(std::string_view data) : data_(data) {}
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  [[nodiscard]] std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

// Splits text at every `separator`; an empty text gives no pieces.
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, char separator);

// ---- allocation meter ---------------------------------------------------------

// The program's operator new and delete count every live byte (alloc_meter.cpp):
// startMeter() marks the current amount, peakSinceStart() gives the most that
// was allocated on top of it since then, from any thread.
void startMeter();
[[nodiscard]] std::size_t peakSinceStart();

// Fails when the input of `inputSize` bytes needed more memory than `bound`.
void requireBoundedMemory(std::size_t inputSize, std::size_t bound, std::string_view what);

// Every decoded JSON value becomes a C++ object of a few dozen bytes; a
// record of three input bytes ("{},") may take up to about 170 bytes while
// its vector grows. Decoding may therefore cost this many bytes per input
// byte, plus a fixed allowance; anything beyond grows with something else
// than the input.
inline constexpr std::size_t kBytesPerInputByte = 256;
inline constexpr std::size_t kFixedAllowance = 1 << 20;

// ---- streams ------------------------------------------------------------------

// Plays a fixed input to a reader, in pieces whose sizes follow `pieceSeed`
// (so frames straddle reads in every way), then ends the stream; collects
// whatever is written. Used by one reading and one writing thread.
class ScriptStream final : public ByteStream {
 public:
  ScriptStream(std::string_view input, std::uint8_t pieceSeed) : input_(input), seed_(pieceSeed | 1u) {}
  Result<std::size_t> readSome(std::span<char> buf) override;
  Status writeAll(std::string_view data) override;
  void close() override { closed_ = true; }
  [[nodiscard]] const std::string& written() const { return written_; }
  [[nodiscard]] std::size_t consumed() const { return pos_; }

 private:
  std::string_view input_;
  std::size_t pos_ = 0;
  std::uint32_t seed_;
  std::string written_;
  bool closed_ = false;
};

// Reads from one ScriptStream and writes to another: a reader that keeps
// reading after it answered, under one channel or WebSocket, without its
// answers mixing into what it reads.
class SplitStream final : public ByteStream {
 public:
  SplitStream(std::shared_ptr<ScriptStream> in, std::shared_ptr<ScriptStream> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  Result<std::size_t> readSome(std::span<char> buf) override { return in_->readSome(buf); }
  Status writeAll(std::string_view data) override { return out_->writeAll(data); }
  void close() override {}

 private:
  std::shared_ptr<ScriptStream> in_, out_;
};

// One frame of a byte stream, split without a Channel.
struct RawFrame {
  char type = 0;
  std::string_view payload;
};
// Splits a complete stream into frames; fails the run when it does not
// consist of whole frames of at most the channel's limit.
[[nodiscard]] std::vector<RawFrame> splitFrames(std::string_view stream, std::string_view whose);

// Checks a frame that this program sent: a known type whose payload decodes
// as that type's record, re-encodes to the same bytes, and a compressed
// block inflates to at most one block. Fails the run otherwise.
void checkSentFrame(const RawFrame& frame, std::string_view whose);

// The file content of a data frame (inflated for Z), for checks on what was sent.
[[nodiscard]] std::string frameData(const RawFrame& frame);

// ---- conversations ------------------------------------------------------------

// Plays `stream` (cut into reads as `pieceSeed` says) on a channel to
// `serve`, one side of a conversation, then checks what it answered: whole
// frames of known types whose records decode, none carrying the file outside
// (kOutsideSecret, plain or compressed), and the memory the conversation
// took for an input of `inputSize` bytes: one frame up to the channel's
// limit, the buffers of a transfer, and what the input decodes to.
void runConversation(std::string_view stream, std::uint8_t pieceSeed, std::size_t inputSize, std::string_view whose,
                     const std::function<void(Channel&)>& serve);

// The folders of a conversation target, below the scratch folder: root holds
// `inside` (the folder the conversations work on; the target plants it) and
// `outside` (a file that no conversation may read or change), and nothing
// else. Made once per program, on the target's first input.
class ConversationFolders {
 public:
  ConversationFolders(std::string_view name, std::string_view insideName);
  // Fails when a conversation changed the folder outside or wrote next to
  // the inside one.
  void requireUntouched(std::string_view whose) const;

  const std::string root, inside, outside;

 private:
  std::string outsideSnapshot_;
  std::vector<std::string> names_;  // of root, sorted
};

// ---- scratch folder -----------------------------------------------------------

// A folder for targets that touch files: $KV_FUZZ_SCRATCH when set (a
// campaign gives each run its own), otherwise a fresh folder under $TMPDIR
// that is removed when the program ends normally.
[[nodiscard]] const std::string& scratchFolder();
// Removes everything below `path` (not the folder itself), whatever the
// modes the code under test left behind.
void emptyFolder(const std::string& path);
void makeFolder(const std::string& path);
void writeFile(const std::string& path, std::string_view content, std::int64_t mtimeSeconds = 1'700'000'000);
void makeLink(const std::string& target, const std::string& path);
// The names in a folder, sorted.
[[nodiscard]] std::vector<std::string> entryNames(const std::string& path);
// Names, types, modes, sizes, times and contents of everything below `path`:
// equal snapshots mean nothing there changed.
[[nodiscard]] std::string snapshot(const std::string& path);

}  // namespace kv::fuzz
