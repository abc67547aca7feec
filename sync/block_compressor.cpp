/*
 * Compresses blocks with one libdeflate compressor, allocated on first use and freed with the
 * object; when the allocation fails the result is empty, and the next call tries again.
 */
#include "sync/block_compressor.hpp"

#include <libdeflate.h>

#include <algorithm>

#include "sync/records.hpp"

namespace kv {

BlockCompressor::~BlockCompressor() {
  if (compressor_) libdeflate_free_compressor(compressor_);
}

bool BlockCompressor::ready() {
  if (!compressor_) compressor_ = libdeflate_alloc_compressor(1);
  return compressor_ != nullptr;
}

std::string_view BlockCompressor::compress(std::string_view block, std::size_t limit) {
  if (!ready()) return {};
  // The buffer only grows, and to at least kMaxBlock, so that changing limits seldom reallocate
  // it.
  if (out_.size() < limit) out_.resize(std::max<std::size_t>(limit, static_cast<std::size_t>(kMaxBlock)));
  // Gives 0 when the output does not fit into limit, which makes the view empty.
  std::size_t n = libdeflate_deflate_compress(compressor_, block.data(), block.size(), out_.data(), limit);
  return std::string_view(out_.data(), n);
}

std::string_view BlockCompressor::compress(std::string_view block) {
  if (!ready()) return {};
  return compress(block, libdeflate_deflate_compress_bound(compressor_, block.size()));
}

}  // namespace kv
