// The process's own command line as other local users see it in the process
// list. A secret typed on the command line (a pairing key) is overwritten
// there as soon as the program has read it; the program keeps its own copy.
// cmdline_unix.cpp and cmdline_windows.cpp implement the same signatures.
#pragma once

#include <string_view>

namespace kv {

// Remembers where the arguments live. Called by main before any other thread
// exists; argv must stay valid for the whole run (it does: it is main's).
void rememberArgumentMemory(int argc, char** argv);

// Overwrites every occurrence of secret in the arguments after the program
// name with "x" characters, so the process list no longer shows it.
// Call from the main thread before other threads read the arguments.
void hideArgumentText(std::string_view secret);

}  // namespace kv
