/*
 * Answers the terminal questions through the console handle behind a C descriptor, and moves bytes
 * with ReadFile and WriteFile.
 */
#include <io.h>
#include <windows.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "sys/term.hpp"

namespace kv {

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

bool isTerminal(int fd) {
  DWORD mode = 0;
  // The call succeeds only on a console handle, so files and pipes give false.
  return ::GetConsoleMode(handleOf(fd), &mode) != 0;
}

bool enableEscapes(int fd) {
  HANDLE handle = handleOf(fd);
  DWORD mode = 0;
  if (!::GetConsoleMode(handle, &mode)) return false;
  // Our texts are UTF-8; the console must not read them in the OEM code page.
  ::SetConsoleOutputCP(CP_UTF8);
  return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int termWidth(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(handleOf(fd), &info)) {
    // Both edges belong to the window: 0 to 119 is a difference of 119 and a width of 120, hence
    // the test against 19 and the added 1.
    int columns = info.srWindow.Right - info.srWindow.Left;
    if (columns > 19) return columns + 1;
  }
  return 100;
}

void writeToFd(int fd, std::string_view data) {
  HANDLE handle = handleOf(fd);
  while (!data.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so the size is capped at 1 MiB before the cast; the loop
    // writes the remainder.
    DWORD chunk = data.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(data.size());
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr) || written == 0) return;
    data.remove_prefix(written);
  }
}

std::size_t readFromFd(int fd, std::span<char> buf) {
  DWORD got = 0;
  DWORD want = buf.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(buf.size());
  if (!::ReadFile(handleOf(fd), buf.data(), want, &got, nullptr)) return 0;
  return got;
}

}  // namespace kv
