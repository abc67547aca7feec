/*
 * Answers the terminal questions with isatty, environment variables and an ioctl, and moves bytes
 * with plain read and write calls that are repeated after a signal.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sys/term.hpp"

namespace kv {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

bool enableEscapes(int /*fd*/) {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

int termWidth(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    std::string_view text(columns);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "120" counts, "120x" and an empty value fall through to
    // 100.
    if (ec == std::errc{} && end == text.data() + text.size() && value > 20) return value;
  }
  return 100;
}

void writeToFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // The rest of the text is given up here, also when nothing was written, so the loop cannot
    // spin.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t readFromFd(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

}  // namespace kv
