// The AFL++ program of a fuzz target. Started by afl-fuzz, it sets up its
// fork server here, after the program's own start-up, and each forked child
// runs many inputs from shared memory (persistent mode) before the next one
// replaces it. Started by hand with file names, it replays them.
#include <cstddef>
#include <string>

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

int main(int argc, char** argv) {
  if (argc > 1) return kv::fuzz::replayInputs(argc, argv);
  __afl_manual_init();
  // Inputs per child: a fresh child now and then drops whatever state the
  // code under test kept between inputs.
  while (__afl_persistent_loop(5000)) {
    if (!__afl_fuzz_ptr) return kv::fuzz::replayInputs(argc, argv);
    // AFL++ leaves the input in shared memory that the next input overwrites;
    // a copy of exactly its length lets AddressSanitizer see reads past its end.
    std::string input(reinterpret_cast<const char*>(__afl_fuzz_ptr), *__afl_fuzz_len);
    LLVMFuzzerTestOneInput(reinterpret_cast<const unsigned char*>(input.data()), input.size());
  }
  return 0;
}
