// The terminal facts the command-line UI needs from the running system:
// whether a descriptor is a terminal, whether that terminal interprets escape
// sequences, and how wide it is; plus raw reads and writes on a descriptor.
// ui_unix.cpp and ui_windows.cpp implement the same signatures. What the UI
// draws with these facts lives in cli/ui.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kv {

// Whether the descriptor is an interactive terminal (a console on Windows).
[[nodiscard]] bool isTerminal(int fd);

// Whether text written to this terminal may carry escape sequences. Linux:
// TERM is set, not empty and not "dumb". Windows: switching the console to
// virtual-terminal processing succeeded (this changes the console mode).
[[nodiscard]] bool enableEscapes(int fd);

// Columns of the terminal: the size the terminal reports when it is greater
// than 20, else COLUMNS when that is greater than 20, else 100.
[[nodiscard]] int termWidth(int fd);

// Writes everything, retrying interrupted and partial writes. Failures are
// ignored: there is nobody left to tell when the screen itself is gone.
void writeToFd(int fd, std::string_view data);

// Reads some bytes; 0 at the end of input and on errors.
[[nodiscard]] std::size_t readFromFd(int fd, std::span<char> buf);

}  // namespace kv
