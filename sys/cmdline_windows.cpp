// Other processes read a process's command line from its process parameters;
// GetCommandLineW and GetCommandLineA hand out that buffer and the program's
// ANSI copy of it, so both are overwritten in place.
#include <windows.h>

#include <cstring>
#include <string>

#include "sys/cmdline.hpp"
#include "sys/win_util.hpp"

namespace kv {
namespace {

template <class Char>
void overwrite(Char* text, std::basic_string_view<Char> secret) {
  if (!text || secret.empty()) return;
  std::basic_string_view<Char> all(text);
  for (std::size_t at = all.find(secret); at != all.npos; at = all.find(secret, at + secret.size()))
    for (std::size_t i = 0; i < secret.size(); ++i) text[at + i] = static_cast<Char>('x');
}

}  // namespace

void rememberArgumentMemory(int, char**) {}

void hideArgumentText(std::string_view secret) {
  if (secret.empty()) return;
  std::wstring wide = widen(secret);
  overwrite<wchar_t>(::GetCommandLineW(), wide);
  overwrite<char>(::GetCommandLineA(), secret);
}

}  // namespace kv
