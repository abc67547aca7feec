/*
 * Launches the kovanta binary on a new pseudo-terminal with a chosen environment, arguments,
 * window size and folder. The parent first assembles all strings and pointer arrays; after the
 * fork the child only changes folder and executes the program. The parent gets back the process id
 * and the master descriptor.
 */
#include "support/terminal.hpp"

#include <pty.h>
#include <unistd.h>

#include <string_view>

#include "support/support.hpp"

extern char** environ;

namespace kv::test {

TerminalChild startOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& drop,
                              const std::vector<std::string>& set, unsigned short rows, unsigned short cols,
                              const std::string& cwd) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    // The '=' check makes a name match whole: dropping HOME removes "HOME=/x" but keeps
    // "HOMEDIR=/x".
    for (const std::string& name : drop)
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') dropped = true;
    if (!dropped) envText.emplace_back(entry);
  }
  envText.insert(envText.end(), set.begin(), set.end());
  std::vector<std::string> argvText = {kovantaBinary()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // Built before the fork: the child only calls what is safe after it.
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  // These pointers borrow the strings' buffers, so neither list may change from here on.
  std::vector<char*> argv = pointers(argvText), envp = pointers(envText);
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  TerminalChild child;
  // A failed fork leaves -1 in pid, which goes back to the caller without an exception.
  child.pid = ::forkpty(&child.master, nullptr, nullptr, &size);
  if (child.pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return child;
}

}  // namespace kv::test
