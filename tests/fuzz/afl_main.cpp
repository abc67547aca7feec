// The AFL++ program of a fuzz target. Started by afl-fuzz, it sets up its
// fork server here, after the program's own start-up, and each forked child
// runs many inputs from shared memory (persistent mode) before the next one
// replaces it. Started by hand with file names, it replays them.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "fuzz/replay.hpp"

extern "C" {
// AFL++'s run-time (afl-compiler-rt.o).
extern unsigned char* __afl_fuzz_ptr;
extern unsigned int* __afl_fuzz_len;
void __afl_manual_init();
int __afl_persistent_loop(unsigned int max);
// Inputs come through shared memory instead of a file.
int __afl_sharedmem_fuzzing = 1;
int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size);
}

// afl-fuzz looks for these markers in the program file to choose persistent
// mode and the deferred fork server.
__attribute__((used)) static const char kPersistentMarker[] = "##SIG_AFL_PERSISTENT##";
__attribute__((used)) static const char kDeferredMarker[] = "##SIG_AFL_DEFER_FORKSRV##";

namespace {

// afl-fuzz's largest input.
constexpr std::size_t kMaxInput = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return kv::fuzz::replayInputs(argc, argv);
  // AFL++ leaves the input in shared memory that the next input overwrites,
  // so each input is copied into one buffer kept for all of them, whose
  // bytes past the input are poisoned: AddressSanitizer still reports a read
  // past its end, and a large input is not mapped afresh (and faulted in page
  // by page) for every run.
  auto buffer = std::make_unique<unsigned char[]>(kMaxInput);
  ASAN_POISON_MEMORY_REGION(buffer.get(), kMaxInput);
  std::size_t open = 0;  // bytes at the buffer's front not poisoned
  __afl_manual_init();
  // Inputs per child: a fresh child now and then drops whatever state the
  // code under test kept between inputs.
  while (__afl_persistent_loop(10000)) {
    if (!__afl_fuzz_ptr) return kv::fuzz::replayInputs(argc, argv);
    std::size_t size = std::min<std::size_t>(*__afl_fuzz_len, kMaxInput);
    if (size > open) ASAN_UNPOISON_MEMORY_REGION(buffer.get(), size);
    if (size < open) ASAN_POISON_MEMORY_REGION(buffer.get() + size, open - size);
    open = size;
    std::memcpy(buffer.get(), __afl_fuzz_ptr, size);
    LLVMFuzzerTestOneInput(buffer.get(), size);
  }
  return 0;
}
