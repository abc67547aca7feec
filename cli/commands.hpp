// The commands the command-line front end offers to the program's top
// (main/), which holds the table of every front end's commands. The usage
// text is the whole program's, so the wizard is handed it from there.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class UI;

struct Command {
  std::vector<std::string_view> words;  // the command and its other spellings
  // word is the one typed, args what follows it.
  std::function<int(UI& ui, const std::string& word, const std::vector<std::string>& args)> run;
};

// The usage text of the whole program, as main/ words it.
using UsageText = std::function<std::string()>;

// The command line's commands; the first is the wizard, which runs when no
// command is given.
[[nodiscard]] std::vector<Command> cliCommands(UsageText usage);

}  // namespace kv
