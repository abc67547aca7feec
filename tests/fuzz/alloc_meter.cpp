// The allocation meter: this program's own operator new and delete, on top
// of malloc, count the bytes alive and the peak since startMeter(). Memory
// that C libraries take with malloc directly (libdeflate, OpenSSL) is not
// counted; the containers the decoders fill are. Sanitizers still see every
// block, as malloc and free.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

void* allocate(std::size_t size) {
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
  gLive.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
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
