#include "db/blocks.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <new>

namespace kv {

ZPacker::ZPacker() : compressor_(libdeflate_alloc_compressor(1)) {
  if (!compressor_) throw std::bad_alloc();
  out_.resize(libdeflate_deflate_compress_bound(compressor_, kDumpBlock));
}

ZPacker::~ZPacker() { libdeflate_free_compressor(compressor_); }

std::string_view ZPacker::pack(std::string_view block) {
  std::size_t bound = libdeflate_deflate_compress_bound(compressor_, block.size());
  if (out_.size() < bound) out_.resize(bound);
  std::size_t n = libdeflate_deflate_compress(compressor_, block.data(), block.size(), out_.data(), out_.size());
  return {out_.data(), n};
}

ZUnpacker::~ZUnpacker() {
  if (decompressor_) libdeflate_free_decompressor(decompressor_);
}

Result<std::string_view> ZUnpacker::unpack(std::string_view payload) {
  auto corrupt = [] { return fail(errProto("komprimierter Block defekt", "compressed block is corrupt")); };
  if (!decompressor_) {
    decompressor_ = libdeflate_alloc_decompressor();
    if (!decompressor_) throw std::bad_alloc();
    out_.resize(kDumpBlock);
  }
  std::size_t produced = 0;
  // The output buffer holds exactly one block: a stream that inflates to
  // more reports insufficient space and is refused like any other damage.
  auto rc = libdeflate_deflate_decompress(decompressor_, payload.data(), payload.size(), out_.data(), out_.size(),
                                          &produced);
  if (rc != LIBDEFLATE_SUCCESS) return corrupt();
  return std::string_view(out_.data(), produced);
}

DumpFilter::DumpFilter(Output output, Collation collation)
    : output_(std::move(output)), fixCollation_(collation == Collation::Replace) {}

Status DumpFilter::write(std::string_view bytes) {
  if (headDone_) return passOn(bytes, Pass::More);
  head_.append(bytes);
  if (head_.find('\n') == std::string::npos && head_.size() < kHeadLimit) return {};
  return finishHead(Pass::More);
}

Status DumpFilter::close() {
  if (!headDone_) {
    // The whole stream was short and had no line feed: nothing to drop.
    headDone_ = true;
    std::string head = std::move(head_);
    return passOn(head, Pass::Final);
  }
  return passOn({}, Pass::Final);
}

Status DumpFilter::finishHead(Pass pass) {
  headDone_ = true;
  std::string head = std::move(head_);
  head_ = std::string();
  std::string_view rest = head;
  std::size_t newline = rest.find('\n');
  if (newline != std::string_view::npos && rest.size() >= 2 && rest.starts_with("/*") &&
      rest.substr(0, newline).find("999999\\-") != std::string_view::npos) {
    rest.remove_prefix(newline + 1);
    droppedHeader_ = true;
  }
  return passOn(rest, pass);
}

Status DumpFilter::passOn(std::string_view bytes, Pass pass) {
  if (!fixCollation_) return bytes.empty() ? Status{} : output_(bytes);

  joined_.assign(carry_);
  joined_.append(bytes);
  carry_.clear();
  // Replacing in place: a match can only shift what follows it, so the text
  // is rebuilt only when there is one.
  std::size_t at = joined_.find(kMysqlCollation);
  if (at != std::string::npos) {
    scratch_.clear();
    std::size_t from = 0;
    while (at != std::string::npos) {
      scratch_.append(joined_, from, at - from);
      scratch_.append(kMariadbCollation);
      ++replaced_;
      from = at + kMysqlCollation.size();
      at = joined_.find(kMysqlCollation, from);
    }
    scratch_.append(joined_, from, std::string::npos);
    joined_.swap(scratch_);
  }
  std::string_view out = joined_;
  if (pass == Pass::More) {
    // One byte short of a whole name: no complete match is ever held back,
    // so none is counted twice.
    std::size_t keep = std::min(out.size(), kMysqlCollation.size() - 1);
    carry_.assign(out.substr(out.size() - keep));
    out.remove_suffix(keep);
  }
  return out.empty() ? Status{} : output_(out);
}

}  // namespace kv
