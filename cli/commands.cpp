/*
 * Pairs the words of each command with a lambda that fits the common run signature to what the
 * handler takes. The handler's return value is the exit code and passes through unchanged.
 */
#include "cli/commands.hpp"

#include <utility>

#include "agent/agent.hpp"
#include "cli/listen.hpp"
#include "cli/reports.hpp"
#include "cli/transfer.hpp"
#include "cli/ui.hpp"
#include "cli/wizard.hpp"

namespace kv {

std::vector<Command> cliCommands(UsageText usage) {
  using Args = const std::vector<std::string>&;
  // push and pull share one handler, so that entry passes on the word typed to tell them apart.
  return {
      {{"wizard", "assistent"}, [usage = std::move(usage)](UI& ui, const std::string&, Args) { return runWizard(ui, usage); }},
      {{"listen"}, [](UI& ui, const std::string&, Args rest) { return cmdListen(ui, rest); }},
      {{"agent"}, [](UI& ui, const std::string&, Args rest) { return cmdAgent(ui, rest); }},
      {{"push", "pull"}, [](UI& ui, const std::string& word, Args rest) { return cmdTransfer(ui, word, rest); }},
      {{"scan"}, [](UI& ui, const std::string&, Args rest) { return cmdScan(ui, rest); }},
      {{"agent-stdio"}, [](UI&, const std::string&, Args rest) { return cmdAgentStdio(rest); }},
      {{"agent-check"},
       [](UI& ui, const std::string&, Args) {
         // Needs neither arguments nor a connection: the line and exit code 0 are the whole
         // answer.
         ui.line("ok");
         return 0;
       }},
  };
}

}  // namespace kv
