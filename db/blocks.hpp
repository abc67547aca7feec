// The pieces a dump passes through on its way between the servers: each
// data block compressed on its own (ZPacker, ZUnpacker), and on the target
// the filter in front of the client's input (DumpFilter) that drops the
// dump's sandbox header line and, for a MariaDB target, replaces MySQL 8's
// collation name. None of them owns a process or a channel; each belongs to
// the one thread that runs its export or import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/stream.hpp"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace kv {

// Dump text per data block, before compression.
inline constexpr std::size_t kDumpBlock = 512 * 1024;

// One reusable fastest-level DEFLATE compressor with its output buffer.
class ZPacker {
 public:
  ZPacker();
  ~ZPacker();
  ZPacker(const ZPacker&) = delete;
  ZPacker& operator=(const ZPacker&) = delete;

  // The block as one complete raw DEFLATE stream (no zlib or gzip wrapper).
  // Valid until the next call.
  [[nodiscard]] std::string_view pack(std::string_view block);

 private:
  libdeflate_compressor* compressor_ = nullptr;
  std::vector<char> out_;
};

// One reusable DEFLATE decompressor with a block-sized output buffer.
class ZUnpacker {
 public:
  ZUnpacker() = default;
  ~ZUnpacker();
  ZUnpacker(const ZUnpacker&) = delete;
  ZUnpacker& operator=(const ZUnpacker&) = delete;

  // The block's bytes (valid until the next call), or the protocol error of
  // a corrupt block, which includes one that inflates beyond kDumpBlock.
  [[nodiscard]] Result<std::string_view> unpack(std::string_view payload);

 private:
  libdeflate_decompressor* decompressor_ = nullptr;
  std::vector<char> out_;
};

// The collation MySQL 8 writes by default, unknown to MariaDB, and the
// MariaDB collation closest to it.
inline constexpr std::string_view kMysqlCollation = "utf8mb4_0900_ai_ci";
inline constexpr std::string_view kMariadbCollation = "utf8mb4_unicode_520_ci";

// Sits between the received dump and the client's standard input. The first
// line is held back until it is complete (at most 4096 bytes are waited
// for) and dropped when it is the sandbox header that newer MariaDB dump
// programs write and other clients refuse. With the collation fix on, the
// last 17 bytes of every write are held back, so that a name split across
// two blocks is still found.
class DumpFilter {
 public:
  // Where filtered bytes go; a failure means the client stopped reading.
  using Output = std::function<Status(std::string_view)>;
  enum class Collation { Keep, Replace };

  DumpFilter(Output output, Collation collation);

  // Accepts all bytes; fails only when the output fails.
  [[nodiscard]] Status write(std::string_view bytes);
  // Passes on what is still held back.
  [[nodiscard]] Status close();

  [[nodiscard]] bool droppedHeader() const { return droppedHeader_; }
  [[nodiscard]] std::int64_t replaced() const { return replaced_; }

  static constexpr std::size_t kHeadLimit = 4096;

 private:
  enum class Pass { More, Final };
  [[nodiscard]] Status passOn(std::string_view bytes, Pass pass);
  [[nodiscard]] Status finishHead(Pass pass);

  Output output_;
  bool fixCollation_;
  std::string head_;
  bool headDone_ = false;
  std::string carry_;
  std::string joined_;   // reused: carry plus new bytes
  std::string scratch_;  // reused: the same with the names replaced
  std::int64_t replaced_ = 0;
  bool droppedHeader_ = false;
};

// A ByteStream's writeAll as a DumpFilter output.
[[nodiscard]] inline DumpFilter::Output streamOutput(ByteStream& stream) {
  return [&stream](std::string_view bytes) { return stream.writeAll(bytes); };
}

}  // namespace kv
