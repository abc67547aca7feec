#include "cli/main.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "cli/flags.hpp"
#include "cli/listen.hpp"
#include "cli/reports.hpp"
#include "cli/transfer.hpp"
#include "cli/ui.hpp"
#include "cli/wizard.hpp"
#include "agent/agent.hpp"
#include "core/heartbeat.hpp"
#include "core/lang.hpp"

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
  for (std::string_view candidate : words) {
    if (word == candidate) return true;
  }
  return false;
}

int dispatch(UI& ui, const std::string& word, const std::vector<std::string>& rest) {
  if (isOneOf(word, {"wizard", "assistent"})) return runWizard(ui);
  if (word == "listen") return cmdListen(ui, rest);
  if (word == "agent") return cmdAgent(ui, rest);
  if (word == "push" || word == "pull") return cmdTransfer(ui, word, rest);
  if (word == "scan") return cmdScan(ui, rest);
  if (isOneOf(word, {"app", "selftest", "hub"})) {
    return notAvailableCommand(ui, word);
  }
  if (word == "agent-stdio") return cmdAgentStdio(rest);
  if (word == "agent-check") {
    ui.line("ok");
    return 0;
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
  if (args.empty()) {
    std::unique_ptr<UI> ui = newUI();
    return runWizard(*ui);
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
  return dispatch(*ui, word, rest);
}

}  // namespace kv
