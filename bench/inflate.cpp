// Inflating the Receiver's Z blocks: zlib's raw inflate (reset per block)
// against libdeflate's whole-buffer decompressor, on 512 KiB blocks of text
// compressed at the fastest level. Prints MiB/s of inflated content.
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Packs one generated block once, then has each library unpack that same compressed data over and
// over into the same output buffer. Every round checks for a clean end and the exact length, and
// aborts the program otherwise, so a printed rate stands for complete output. Allocating either
// decompressor lies outside the timed part.
constexpr std::size_t kBlock = 512 * 1024;

// The fixed seed yields the same text on every run. The loop overshoots by part of a word, and the
// final resize cuts it to exactly kBlock.
std::string sampleText() {
  std::mt19937 rng(7);
  const char* words[] = {"server", "folder", "kovanta", "transfer",      "the",  "a",  "of",   "file",     "data",
                         "mysql",  "<div>",  "</div>",  "class=\"row\"", "0123", "\n", "    ", "function", "return"};
  std::string out;
  while (out.size() < kBlock) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += ' ';
  }
  out.resize(kBlock);
  return out;
}

// Counts inflated bytes, not compressed ones: 400 rounds of 512 KiB are 200 MiB, so 0.1 s gives
// 2,000 MiB/s.
template <class F>
double rate(F&& inflateOnce, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) inflateOnce();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(kBlock) * rounds / seconds / (1024 * 1024);
}

}  // namespace

int main() {
  std::string text = sampleText();
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  // Sized for the worst case first, so compression cannot run out of room, then shrunk to the
  // bytes really written.
  std::vector<char> packed(libdeflate_deflate_compress_bound(c, text.size()));
  packed.resize(libdeflate_deflate_compress(c, text.data(), text.size(), packed.data(), packed.size()));
  libdeflate_free_compressor(c);
  std::vector<char> out(kBlock + 1);
  const int rounds = 400;

  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  double fast = rate(
      [&] {
        std::size_t got = 0;
        // With a place given for the length, output shorter than the buffer still counts as
        // success, hence the separate check of got.
        if (libdeflate_deflate_decompress(d, packed.data(), packed.size(), out.data(), kBlock, &got) !=
                LIBDEFLATE_SUCCESS ||
            got != kBlock)
          std::abort();
      },
      rounds);
  libdeflate_free_decompressor(d);

  z_stream z{};
  // Negative window bits select raw deflate without header or checksum, which is what
  // libdeflate_deflate_compress wrote; 15 stands for a 32 KiB window.
  inflateInit2(&z, -15);
  double classic = rate(
      [&] {
        // Keeps the allocated state but sets total_out back to zero, so the check below sees this
        // round alone.
        inflateReset(&z);
        z.next_in = reinterpret_cast<Bytef*>(packed.data());
        z.avail_in = static_cast<uInt>(packed.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != kBlock) std::abort();
      },
      rounds);
  inflateEnd(&z);

  std::printf("block %zu bytes, compressed %zu bytes\n", text.size(), packed.size());
  std::printf("libdeflate  %8.0f MiB/s\n", fast);
  std::printf("zlib        %8.0f MiB/s\n", classic);
}
