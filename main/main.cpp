#include "main/main.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "agent/agent.hpp"
#include "app/server.hpp"
#include "cli/commands.hpp"
#include "cli/ui.hpp"
#include "core/heartbeat.hpp"
#include "core/lang.hpp"
#include "core/version.hpp"
#include "sys/program.hpp"

namespace kv {

namespace {

// Commands whose handlers are not part of this build yet answer with an
// error instead of pretending to run.
int notAvailable(UI& ui, std::string_view what) {
  ui.fail(fmt::format("{} ist in dieser Version noch nicht verfügbar.", what));
  return 2;
}

int notAvailableCommand(UI& ui, std::string_view word) {
  return notAvailable(ui, fmt::format("Der Befehl \"{}\"", word));
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

const Command* findCommand(const std::vector<Command>& commands, std::string_view word) {
  for (const Command& command : commands)
    if (std::ranges::find(command.words, word) != command.words.end()) return &command;
  return nullptr;
}

int dispatch(UI& ui, const std::vector<Command>& commands, const std::string& word,
             const std::vector<std::string>& rest) {
  if (const Command* command = findCommand(commands, word)) return command->run(ui, word, rest);
  if (isOneOf(word, {"selftest", "hub"})) {
    return notAvailableCommand(ui, word);
  }
  if (isOneOf(word, {"help", "hilfe", "--help", "-h", "/?"})) {
    ui.block(usageText());
    return 0;
  }
  if (isOneOf(word, {"version", "--version", "-V"})) {
    ui.line(fmt::format("{} {}", kProductName, kVersion));
    return 0;
  }
  ui.fail(fmt::format("Unbekannter Befehl {}.", quotedText(word)));
  ui.block(usageText());
  return 2;
}

}  // namespace

int realMain(const std::string& argv0, const std::vector<std::string>& args) {
  setStartPath(argv0);
  if (const char* lang = std::getenv("KV_LANG")) adoptLang(lang);
  // The tests of stalled connections cannot wait a minute each; nothing an
  // operator types reaches this.
  if (const char* silence = std::getenv("KV_TEST_SILENCE_MS"); silence && *silence)
    scaleLivenessForTests(std::chrono::milliseconds(std::atoll(silence)));
  // The tests of peers from before XXH3-128 digests switch them off here.
  if (const char* old = std::getenv("KV_TEST_NO_XXH128"); old && *old) offerFastDigest(false);
  // Every front end's commands; the app, the hub and the self-test add theirs here.
  std::vector<Command> commands = cliCommands(usageText);
  for (Command& command : appCommands()) commands.push_back(std::move(command));
  if (args.empty()) {
    std::unique_ptr<UI> ui = newUI();
    return findCommand(commands, "wizard")->run(*ui, "wizard", {});
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "fenster") {
    // The window command must not probe or change the console; its stand-in
    // reports through a UI that takes the console as it is.
    UI plain(1, 0, TermFacts{});
    return notAvailableCommand(plain, word);
  }
  std::unique_ptr<UI> ui = newUI();
  return dispatch(*ui, commands, word, rest);
}

}  // namespace kv
