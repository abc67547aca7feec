// Coverage for AFL++ from GCC's own instrumentation: code compiled with
// -fsanitize-coverage=trace-pc calls this hook in every basic block, and the
// hook records the edge from the previous block in AFL++'s map through its
// run-time (__afl_trace). Used where AFL++'s GCC plugin does not load into
// the installed compiler. Offsets from this function keep block numbers the
// same in every run of one program file, whatever its load address.
#include <cstdint>

extern "C" void __afl_trace(std::uint32_t block);

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  auto offset = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                reinterpret_cast<std::uintptr_t>(&__sanitizer_cov_trace_pc);
  auto hash = static_cast<std::uint32_t>(offset) * 0x9E3779B1u;
  // AFL++'s map has 65,536 entries.
  __afl_trace((hash ^ (hash >> 16)) & 0xFFFFu);
}
