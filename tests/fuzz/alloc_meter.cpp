// The allocation meter: this program's own operator new and delete, on top
// of malloc, count the bytes alive and the peak since startMeter(). Memory
// that C libraries take with malloc directly (libdeflate, OpenSSL) is not
// counted; the containers the decoders fill are. Sanitizers still see every
// block, as malloc and free.
// Blocks of a channel's buffer size are kept for the next channel instead of
// being freed: every input makes channels, and under AddressSanitizer each
// fresh block of that size is mapped anew and faults in page by page, which
// cost more than the input itself. A kept block is poisoned, so a use after
// its release is still reported.
#include <malloc.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "fuzz/fuzz.hpp"

namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};
std::atomic<std::size_t> gBase{0};

void counted(void* block) {
  std::size_t size = malloc_usable_size(block);
  std::size_t now = gLive.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

constexpr std::size_t kKeptSize = kv::Channel::kBufferSize;

struct KeptBlocks {
  std::mutex mutex;
  std::array<void*, 8> blocks{};  // guarded by mutex
  std::size_t count = 0;          // guarded by mutex
};
KeptBlocks& kept() {
  static auto* blocks = new KeptBlocks;  // never destroyed: threads may free blocks at exit
  return *blocks;
}

void* takeKept() {
  KeptBlocks& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.count == 0) return nullptr;
  void* block = k.blocks[--k.count];
  ASAN_UNPOISON_MEMORY_REGION(block, kKeptSize);
  return block;
}

bool keep(void* block) {
  KeptBlocks& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.count == k.blocks.size()) return false;
  ASAN_POISON_MEMORY_REGION(block, kKeptSize);
  k.blocks[k.count++] = block;
  return true;
}

void* allocate(std::size_t size) {
  if (size == kKeptSize) {
    if (void* block = takeKept()) {
      counted(block);
      return block;
    }
  }
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  counted(block);
  return block;
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  void* block = nullptr;
  if (::posix_memalign(&block, std::max(sizeof(void*), static_cast<std::size_t>(align)), size ? size : 1) != 0)
    throw std::bad_alloc();
  counted(block);
  return block;
}

void release(void* block) noexcept {
  if (!block) return;
  std::size_t size = malloc_usable_size(block);
  gLive.fetch_sub(size, std::memory_order_relaxed);
  if (size == kKeptSize && keep(block)) return;
  std::free(block);
}

}  // namespace

namespace kv::fuzz {

void startMeter() {
  std::size_t live = gLive.load();
  gBase.store(live);
  gPeak.store(live);
}

std::size_t peakSinceStart() {
  std::size_t peak = gPeak.load(), base = gBase.load();
  return peak > base ? peak - base : 0;
}

}  // namespace kv::fuzz

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
