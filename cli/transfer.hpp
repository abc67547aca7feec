// push and pull on the command line, and the terminal as the front end of a
// transfer session: its notes as lines, its plan and summary as reports,
// its progress as the live line, its outcome as an exit code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/ui.hpp"
#include "transfer/reporter.hpp"
#include "transfer/session.hpp"

namespace kv {

// Shows a session on the terminal. Notes may come from any thread (the UI
// has its own lock); the rest from the session's.
class TerminalReporter final : public Reporter {
 public:
  explicit TerminalReporter(UI& ui);
  void note(Tone tone, std::string_view text) override;
  void stage(std::string_view title) override;
  void plan(const Plan& plan) override;
  void progress(const ProgressCounters& counters) override;
  void progressEnded() override;

 private:
  UI& ui_;
  ProgressView view_;
};

// Prints the outcome and returns the exit code (0, 1, 2 or 130).
int finish(UI& ui, const Summary* summary, const Error* error);
inline int finish(UI& ui, const TransferOutcome& outcome) {
  return finish(ui, outcome.summary ? &*outcome.summary : nullptr, outcome.error ? &*outcome.error : nullptr);
}

// push and pull on the command line.
int cmdTransfer(UI& ui, std::string_view word, const std::vector<std::string>& args);
// The same with the pauses before a reconnect taken by `pause` (see
// Session::setPause): only code can pass one, so that a test of a lost
// connection does not wait them out while nothing typed or inherited can
// shorten them.
int cmdTransfer(UI& ui, std::string_view word, const std::vector<std::string>& args, Pause pause);

}  // namespace kv
