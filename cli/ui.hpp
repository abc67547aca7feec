// The terminal UI of the command-line front end: plain, marked and styled
// lines, headings, one live line rewritten in place, and simple prompts; the
// number, size, duration and date formats used on screen; the rate meter and
// the text of the progress line. Whether output is a terminal, takes escape
// sequences and wants colour is decided once, when the UI is made.
//
// Text that reaches the UI may come from outside (file names, link targets, a
// peer's messages): every control character in it is written visibly escaped,
// so only the UI's own escape sequences ever reach the terminal.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/utf8.hpp"
#include "core/visible.hpp"
#include "transfer/reporter.hpp"

namespace kv {

class ProgressCounters;
struct ProgressFigures;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What the output descriptor is; decided once when the UI is made.
struct TermFacts {
  bool tty = false;    // output is a terminal
  bool vt = false;     // the terminal interprets escape sequences
  bool color = false;  // colour is wanted (vt and NO_COLOR unset or empty)
};

// Probes the descriptor and the environment (TERM, NO_COLOR). On Windows this
// switches the console to escape-sequence processing.
[[nodiscard]] TermFacts probeTerminal(int outFd);

enum class Style { Plain, Bold, BoldCyan, BoldYellow, BoldGreen, Cyan, Red, Green, Yellow };

// A piece of a styled line: its text is escaped like any other, its style is
// drawn only when colour is on.
struct Span {
  std::string_view text;
  Style style = Style::Plain;
};

enum class Output { Shown, Silent };

// Threads: every method may be called from any thread. One lock (mu_) covers
// the output and the live-line state, so lines from several threads never
// interleave; prompts release it while they wait for input.
class UI {
 public:
  // The descriptors are borrowed. clock is for the pace of plain live lines
  // when output is not a terminal; empty means the steady clock.
  UI(int outFd, int inFd, TermFacts facts, Output output = Output::Shown, SteadyClock clock = {});
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  void line(std::string_view text);
  template <class... Args>
  void linef(fmt::format_string<Args...> format, Args&&... args) {
    line(fmt::format(format, std::forward<Args>(args)...));
  }
  void lineStyled(std::initializer_list<Span> spans);
  // A multi-line text of the program's own (the usage text), written as it is
  // apart from escaping control characters other than line breaks. Not for
  // text from outside: its line breaks would be kept.
  void block(std::string_view text);

  void info(std::string_view text);
  void ok(std::string_view text);
  void warn(std::string_view text);
  void fail(std::string_view text);
  void head(std::string_view title);

  void live(std::string_view text);
  void endLive();

  // The terminal width when output is a terminal, else 120.
  [[nodiscard]] int width() const;
  [[nodiscard]] bool color() const { return facts_.color; }
  [[nodiscard]] bool silent() const { return output_ == Output::Silent; }

  // Prompts. An ended input gives errCancelled; a silent UI never reads.
  // An empty defaultAnswer means there is none.
  [[nodiscard]] Result<std::string> ask(std::string_view prompt, std::string_view defaultAnswer = {});
  [[nodiscard]] Result<bool> confirm(std::string_view question, bool defaultYes);
  // Index into options; defaultIndex below 0 means no default.
  [[nodiscard]] Result<int> choose(std::string_view title, const std::vector<std::string>& options, int defaultIndex);

 private:
  [[nodiscard]] std::string paint(std::string_view text, Style style) const;
  void marked(std::string_view mark, Style style, std::string_view text);
  // REQUIRES: mu_ held.
  void eraseLiveLocked(std::string& out);
  void emitLine(std::string text);  // takes mu_, erases the live line, writes text + "\n"
  // Reads one line; false when the input ended before anything was read.
  [[nodiscard]] bool readLine(std::string& answer);

  const int outFd_;
  const int inFd_;
  const TermFacts facts_;
  const Output output_;
  const SteadyClock clock_;

  mutable std::mutex mu_;
  bool liveOn_ = false;                                  // GUARDED_BY(mu_)
  bool plainShown_ = false;                              // GUARDED_BY(mu_)
  std::chrono::steady_clock::time_point lastPlain_{};    // GUARDED_BY(mu_)

  std::mutex inMu_;
  std::vector<char> inBuffer_ = std::vector<char>(4096);  // GUARDED_BY(inMu_)
  std::size_t inPos_ = 0, inEnd_ = 0;                     // GUARDED_BY(inMu_)
  bool inEnded_ = false;                                  // GUARDED_BY(inMu_)
};

// The UI of this process on standard output and input.
[[nodiscard]] std::unique_ptr<UI> newUI();
// A UI that prints nothing and never reads, for code that reports through a
// UI while something else owns the screen.
[[nodiscard]] std::unique_ptr<UI> newSilentUI();

// Number of characters (code points) of valid UTF-8 text.
[[nodiscard]] std::size_t charCount(std::string_view text);
// A path of more than maxChars characters (at least 2) cut at its start to
// "…" and the last maxChars - 1 characters, so that the name at its end
// stays visible; a multi-byte character is never split. Shorter paths come
// back as they are.
[[nodiscard]] std::string shortenPath(std::string_view path, std::size_t maxChars);


// A rate over a sliding window of about 8 seconds. Belongs to one thread.
class RateMeter {
 public:
  explicit RateMeter(SteadyClock clock = {});
  // Records a sample of the growing value and returns its rate per second.
  double update(std::int64_t value);

 private:
  SteadyClock clock_;
  std::deque<std::chrono::steady_clock::time_point> times_;
  std::deque<std::int64_t> values_;
};

// Builds the live line of a running transfer. Keep one view for as long as the
// progress is shown: its meters measure speed (xfer) and pace (bytes) over
// time. Belongs to the one thread that renders.
class ProgressView {
 public:
  explicit ProgressView(SteadyClock clock = {}) : speed_(clock), pace_(clock) {}
  [[nodiscard]] std::string render(const ProgressFigures& p);
  [[nodiscard]] std::string render(const ProgressCounters& p);

 private:
  RateMeter speed_;
  RateMeter pace_;
};

}  // namespace kv
