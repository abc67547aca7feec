// The real kovanta binary started on a fresh pseudo-terminal, for tests of
// what a person at a terminal sees (colours, the wizard's questions).
// Linux only. The caller owns both the child (wait for it) and the master
// descriptor (close it).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv::test {

struct TerminalChild {
  pid_t pid = -1;
  int master = -1;
};

// The environment is this process's without the variables named in drop
// (names without '='), followed by the entries of set; the terminal has
// rows × cols; the child starts in cwd when one is given.
[[nodiscard]] TerminalChild startOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& drop,
                                            const std::vector<std::string>& set, unsigned short rows,
                                            unsigned short cols, const std::string& cwd = {});

}  // namespace kv::test
