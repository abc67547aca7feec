// One reusable fastest-level DEFLATE compressor for data blocks, with its
// output buffer: each block becomes one complete raw DEFLATE stream that
// the Receiver inflates on its own. Threads: one at a time.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

struct libdeflate_compressor;

namespace kv {

class BlockCompressor {
 public:
  BlockCompressor() = default;
  ~BlockCompressor();
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  // The block compressed, valid until the next call; empty when it would
  // not be shorter than `limit` bytes. The output space is the limit
  // itself, so a block that does not shrink enough is given up on as soon
  // as it overflows, without finishing the work.
  [[nodiscard]] std::string_view compress(std::string_view block, std::size_t limit);
  // The block compressed whatever its size.
  [[nodiscard]] std::string_view compress(std::string_view block);

 private:
  [[nodiscard]] bool ready();

  libdeflate_compressor* compressor_ = nullptr;
  std::vector<char> out_;
};

}  // namespace kv
