#include <cstring>

#include "sys/cmdline.hpp"

namespace kv {
namespace {

// Set once by main; the strings are the kernel's argument area, which is
// what /proc/PID/cmdline and ps read.
int gArgc = 0;
char** gArgv = nullptr;

}  // namespace

void rememberArgumentMemory(int argc, char** argv) {
  gArgc = argc;
  gArgv = argv;
}

void hideArgumentText(std::string_view secret) {
  if (secret.empty() || !gArgv) return;
  for (int i = 1; i < gArgc; ++i) {
    char* arg = gArgv[i];
    if (!arg) continue;
    std::size_t length = std::strlen(arg);
    for (char* hit = arg; (hit = static_cast<char*>(::memmem(hit, length - (hit - arg), secret.data(), secret.size())));) {
      std::memset(hit, 'x', secret.size());
      hit += secret.size();
    }
  }
}

}  // namespace kv
