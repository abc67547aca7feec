// Every record decoder: the sync records, the agent's requests and replies,
// the folder listing and database records, and the wire names. The first
// byte picks the decoder, the rest is its payload. Besides the properties of
// records_check.hpp, decoding takes memory in proportion to the payload.
#include <string>
#include <string_view>

#include "core/lang.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/records_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace kv::fuzz;
  kv::setLang("");
  startMeter();
  std::string failure = checkInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) failed(failure);
  // The check decodes the payload twice and encodes it twice.
  requireBoundedMemory(size, kFixedAllowance + 2 * kBytesPerInputByte * size, "decoding one record");
  return 0;
}
