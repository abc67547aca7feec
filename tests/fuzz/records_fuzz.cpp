// Fuzz target over the sync-record decoders and the wire-name functions.
// With clang: a libFuzzer program (run it with a corpus folder, for example
// the golden records); otherwise a replay program for saved inputs.
#include <cstdio>
#include <cstdlib>

#include "fuzz/records_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string failure = kv::fuzz::checkInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
