/*
 * Puts the operator's text, headings and live progress line on a file descriptor, reads answers
 * from another, and computes the progress text itself. The output methods build a complete string,
 * then take mu_, add the erasing of a standing live line and write everything in one call, so
 * lines from several threads do not mix. Caller text passes through visibleText before paint adds
 * colour codes, never after. ask waits in readLine under a separate lock, and confirm and choose
 * repeat ask until the answer fits. ProgressView turns counters into the text that live then
 * shows.
 */
#include "cli/ui.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "sync/records.hpp"
#include "sys/term.hpp"

namespace kv {

namespace {

// Moves to the first column, then erases the whole line with an ANSI sequence; usable only where
// facts_.vt holds.
constexpr std::string_view kClearLine = "\r\x1b[2K";
constexpr int kPlainWidth = 120;
constexpr auto kPlainLivePause = std::chrono::seconds(30);


// The first n characters of valid UTF-8 text.
std::string_view firstChars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    // Continuation bytes are skipped before n is tested, so the cut falls on a lead byte and never
    // inside a character: for "äb" and n = 1 the loop stops at byte 2 and keeps both bytes of "ä".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (n == 0) break;
    --n;
  }
  return text.substr(0, i);
}

std::string_view styleCode(Style style) {
  switch (style) {
    case Style::Plain: return "";
    case Style::Bold: return "1";
    case Style::BoldCyan: return "1;36";
    case Style::BoldYellow: return "1;33";
    case Style::BoldGreen: return "1;32";
    case Style::Cyan: return "36";
    case Style::Red: return "31";
    case Style::Green: return "32";
    case Style::Yellow: return "33";
  }
  return "";
}

// Replaces an empty clock with the real one, so clock_ can be called without a check.
SteadyClock orSteady(SteadyClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

// Counts the bytes that start a character. These are code points, not columns: a combining mark
// counts as one as well.
std::size_t charCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Keeps the end of the path: "/srv/data" cut to 5 becomes "…data", the ellipsis counting as one
// character. The minimum of 2 leaves at least one character of the name.
std::string shortenPath(std::string_view path, std::size_t maxChars) {
  maxChars = std::max<std::size_t>(maxChars, 2);
  if (charCount(path) <= maxChars) return std::string(path);
  // Walk back over maxChars - 1 characters; a continuation byte belongs to
  // the character whose lead byte comes before it.
  std::size_t start = path.size(), kept = 0;
  while (start > 0 && kept < maxChars - 1) {
    --start;
    if ((static_cast<unsigned char>(path[start]) & 0xC0) != 0x80) ++kept;
  }
  return "…" + std::string(path.substr(start));
}

// The facts build on each other: escapes are enabled only on a terminal, and colour needs working
// escapes. An empty NO_COLOR counts as unset; any other value removes colour but leaves the live
// line its escapes.
TermFacts probeTerminal(int outFd) {
  TermFacts facts;
  facts.tty = isTerminal(outFd);
  facts.vt = facts.tty && enableEscapes(outFd);
  const char* noColor = std::getenv("NO_COLOR");
  facts.color = facts.vt && (noColor == nullptr || *noColor == '\0');
  return facts;
}

std::unique_ptr<UI> newUI() { return std::make_unique<UI>(1, 0, probeTerminal(1)); }

// The input descriptor -1 makes ask return cancelled at once instead of waiting.
std::unique_ptr<UI> newSilentUI() { return std::make_unique<UI>(1, -1, TermFacts{}, Output::Silent); }

UI::UI(int outFd, int inFd, TermFacts facts, Output output, SteadyClock clock)
    : outFd_(outFd), inFd_(inFd), facts_(facts), output_(output), clock_(orSteady(std::move(clock))) {}

int UI::width() const { return facts_.tty ? termWidth(outFd_) : kPlainWidth; }

std::string UI::paint(std::string_view text, Style style) const {
  if (!facts_.color || style == Style::Plain) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", styleCode(style), text);
}

// The caller must hold mu_. The erasing is appended to out instead of written, so it leaves in the
// same write as the text that replaces the live line.
void UI::eraseLiveLocked(std::string& out) {
  if (!liveOn_) return;
  if (facts_.vt) {
    out += kClearLine;
  } else {
    int columns = facts_.tty ? termWidth(outFd_) : kPlainWidth;
    out += '\r';
    // Without escapes, blanks overwrite the old text. 80 columns get 79 blanks, because filling
    // the last one could move the cursor to the next line.
    out.append(static_cast<std::size_t>(std::max(1, columns - 1)), ' ');
    out += '\r';
  }
  liveOn_ = false;
}

// Expects finished text: it may already hold colour codes, so callers apply visibleText
// beforehand.
void UI::emitLine(std::string text) {
  if (silent()) return;
  std::lock_guard lock(mu_);
  std::string out;
  eraseLiveLocked(out);
  out += text;
  out += '\n';
  writeToFd(outFd_, out);
}

void UI::line(std::string_view text) { emitLine(visibleText(text)); }

void UI::lineStyled(std::initializer_list<Span> spans) {
  std::string text;
  for (const Span& span : spans) text += paint(visibleText(span.text), span.style);
  emitLine(std::move(text));
}

void UI::block(std::string_view text) {
  if (silent()) return;
  std::string shown;
  shown.reserve(text.size());
  // visibleText is applied between the line breaks, which are put back unchanged. No break is
  // added at the end; a text without one leaves the cursor on its last line.
  for (std::size_t pos = 0;;) {
    std::size_t end = text.find('\n', pos);
    shown += visibleText(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    shown += '\n';
    pos = end + 1;
  }
  std::lock_guard lock(mu_);
  std::string out;
  eraseLiveLocked(out);
  out += shown;
  writeToFd(outFd_, out);
}

void UI::marked(std::string_view mark, Style style, std::string_view text) {
  emitLine("  " + paint(mark, style) + " " + visibleText(text));
}

void UI::info(std::string_view text) { emitLine("  " + visibleText(text)); }
void UI::ok(std::string_view text) { marked("[OK]", Style::Green, text); }
void UI::warn(std::string_view text) { marked("[!]", Style::Yellow, text); }
void UI::fail(std::string_view text) { marked("[FEHLER]", Style::Red, text); }

void UI::head(std::string_view title) {
  if (silent()) return;
  std::string shown = visibleText(title);
  // The rule is as long as the title, but stays one column short of the terminal's width, with a
  // cap never below 10.
  std::size_t ruleLength = std::min<std::size_t>(charCount(shown), static_cast<std::size_t>(std::max(10, width() - 1)));
  std::string rule;
  for (std::size_t i = 0; i < ruleLength; ++i) rule += "─";
  std::lock_guard lock(mu_);
  std::string out;
  eraseLiveLocked(out);
  out += '\n';
  out += paint(shown, Style::BoldCyan);
  out += '\n';
  out += paint(rule, Style::Cyan);
  out += '\n';
  writeToFd(outFd_, out);
}

void UI::live(std::string_view text) {
  if (silent()) return;
  std::string shown = visibleText(text);
  std::lock_guard lock(mu_);
  // Without a terminal nothing can be overwritten, so progress comes as ordinary lines at least 30
  // seconds apart: of updates at 0, 10 and 30 seconds, the first and last are written. liveOn_
  // stays false, as there is nothing to erase later.
  if (!facts_.tty) {
    auto now = clock_();
    if (plainShown_ && now - lastPlain_ < kPlainLivePause) return;
    plainShown_ = true;
    lastPlain_ = now;
    shown += '\n';
    writeToFd(outFd_, shown);
    return;
  }
  std::size_t limit = static_cast<std::size_t>(std::max(20, termWidth(outFd_) - 1));
  std::size_t count = charCount(shown);
  if (count > limit) {
    // limit is at least 20, so limit - 3 cannot wrap, and the three dots bring the text to exactly
    // limit characters.
    shown = std::string(firstChars(shown, limit - 3)) + "...";
    count = limit;
  }
  std::string out;
  if (facts_.vt) {
    out += kClearLine;
    out += shown;
  } else {
    out += '\r';
    out += shown;
    // The blanks cover what a longer previous text left behind. count is at most limit by now, so
    // the difference cannot wrap.
    out.append(limit - count, ' ');
    out += '\r';
  }
  liveOn_ = true;
  writeToFd(outFd_, out);
}

void UI::endLive() {
  std::lock_guard lock(mu_);
  std::string out;
  eraseLiveLocked(out);
  if (!out.empty()) writeToFd(outFd_, out);
}

// Uses inMu_, not mu_, so other threads can still print while this one waits. Bytes after the line
// break stay in the buffer: "j\n2\n" arriving in one read answers two questions.
bool UI::readLine(std::string& answer) {
  std::lock_guard lock(inMu_);
  answer.clear();
  for (;;) {
    std::string_view pending(inBuffer_.data() + inPos_, inEnd_ - inPos_);
    std::size_t newline = pending.find('\n');
    if (newline != std::string_view::npos) {
      answer.append(pending.substr(0, newline));
      inPos_ += newline + 1;
      return true;
    }
    answer.append(pending);
    inPos_ = inEnd_ = 0;
    std::size_t got = readFromFd(inFd_, inBuffer_);
    // At the end of the input a last line without a break still counts as an answer; only an empty
    // rest is a failure.
    if (got == 0) return !answer.empty();
    inEnd_ = got;
  }
}

Result<std::string> UI::ask(std::string_view prompt, std::string_view defaultAnswer) {
  // kv::fail is written in full because the member function fail would hide it here.
  if (silent() || inFd_ < 0) return kv::fail(Error::localized(errCancelled));
  {
    // The inner block releases mu_ before the wait for input; holding it would stall the output of
    // other threads.
    std::lock_guard lock(mu_);
    std::string out;
    eraseLiveLocked(out);
    out += "  ";
    out += visibleText(prompt);
    if (defaultAnswer.empty()) {
      out += ": ";
    } else {
      out += " [";
      out += visibleText(defaultAnswer);
      out += "]: ";
    }
    writeToFd(outFd_, out);
  }
  std::string answer;
  if (!readLine(answer)) {
    std::lock_guard lock(mu_);
    // Ends the prompt's line, so the next output does not start behind it.
    writeToFd(outFd_, "\n");
    return kv::fail(Error::localized(errCancelled));
  }
  std::string_view trimmed = trimSpace(answer);
  // An answer of blanks alone counts as empty and gives the default.
  return std::string(trimmed.empty() ? defaultAnswer : trimmed);
}

// ask gets no default here, so an empty answer comes back empty and means defaultYes. Cancellation
// leaves through KV_TRY; any other word repeats the question.
Result<bool> UI::confirm(std::string_view question, bool defaultYes) {
  std::string prompt = std::string(question) + (defaultYes ? " (J/n)" : " (j/N)");
  for (;;) {
    std::string answer = lowerAscii(KV_TRY(ask(prompt)));
    if (answer.empty()) return defaultYes;
    if (answer == "j" || answer == "y" || answer == "ja" || answer == "yes") return true;
    if (answer == "n" || answer == "no" || answer == "nein") return false;
    info("Bitte j oder n eingeben.");
  }
}

// Options are numbered from 1 on the screen and from 0 in the result, so typing "2" returns 1. A
// negative defaultIndex means no default, and an empty answer then asks again.
Result<int> UI::choose(std::string_view title, const std::vector<std::string>& options, int defaultIndex) {
  emitLine("");
  emitLine("  " + paint(visibleText(title), Style::Bold));
  for (std::size_t i = 0; i < options.size(); ++i) emitLine(fmt::format("    {}) {}", i + 1, visibleText(options[i])));
  std::string defaultAnswer = defaultIndex >= 0 ? std::to_string(defaultIndex + 1) : std::string();
  const int count = static_cast<int>(options.size());
  for (;;) {
    std::string answer = KV_TRY(ask("Auswahl", defaultAnswer));
    int number = 0;
    auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), number);
    // The end check rejects answers with a tail, such as "2x", which from_chars alone would read
    // as 2.
    if (ec == std::errc{} && end == answer.data() + answer.size() && number >= 1 && number <= count) return number - 1;
    line(fmt::format("  Bitte eine Zahl von 1 bis {} eingeben.", count));
  }
}

RateMeter::RateMeter(SteadyClock clock) : clock_(orSteady(std::move(clock))) {}

// Average over roughly the last 8 seconds, always keeping two samples so that a long gap still
// yields a rate. With 0 at 0 s, 4000 at 4 s and 16000 at 10 s, the first is dropped and 12000 over
// 6 s gives 2000.
double RateMeter::update(std::int64_t value) {
  auto now = clock_();
  times_.push_back(now);
  values_.push_back(value);
  while (times_.size() > 2 && now - times_.front() > std::chrono::seconds(8)) {
    times_.pop_front();
    values_.pop_front();
  }
  if (times_.size() < 2) return 0;
  double seconds = std::chrono::duration<double>(now - times_.front()).count();
  if (seconds <= 0) return 0;
  double rate = static_cast<double>(values_.back() - values_.front()) / seconds;
  // A value that went down gives 0, not a negative rate.
  return rate > 0 ? rate : 0;
}

namespace {

std::string speedPart(double speed) {
  if (!(speed > 0)) return {};
  return "  |  " + fmtBytes(static_cast<std::int64_t>(speed)) + "/s";
}

// Seconds as nanoseconds for fmtDur, held inside the 64-bit range.
std::int64_t secondsToNanos(double seconds) {
  double nanos = seconds * 1e9;
  // As a double the limit rounds up to 2^63, so >= catches values whose cast would be undefined.
  if (nanos >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(nanos);
}

}  // namespace

std::string ProgressView::render(const ProgressCounters& p) { return render(p.figures()); }

std::string ProgressView::render(const ProgressFigures& p) {
  if (p.phase == ProgressPhase::Scan) {
    return fmt::format("  Analysiere Quelle ... {} Dateien, {}", fmtInt(p.scanFiles), fmtBytes(p.scanBytes));
  }
  // Two meters on purpose: xfer gives the speed shown, bytes the pace for the remaining time,
  // since that is what totalBytes is measured against. The scan phase returns earlier and feeds
  // neither.
  double speed = speed_.update(p.xfer);
  double pace = pace_.update(p.bytes);
  std::string text;
  if (p.haveTotals) {
    // Falls back to the number of files when there are no bytes to count: 3 of 4 empty files are
    // 75 %, and floor(22 * 0.75) fills 16 cells. With nothing to do at all it is 100 %.
    double fraction = p.totalBytes >= 1   ? static_cast<double>(p.bytes) / static_cast<double>(p.totalBytes)
                      : p.totalFiles < 1 ? 1.0
                                          : static_cast<double>(p.files) / static_cast<double>(p.totalFiles);
    fraction = std::clamp(fraction, 0.0, 1.0);
    constexpr int kCells = 22;
    int filled = static_cast<int>(std::floor(kCells * fraction));
    std::string done, open;
    for (int i = 0; i < filled; ++i) done += "█";
    for (int i = filled; i < kCells; ++i) open += "░";
    text = fmt::format("  {:5.1f}% {}{}  {} / {}  |  {} / {} Dateien", 100 * fraction, done, open, fmtBytes(p.bytes),
                       fmtBytes(p.totalBytes), fmtInt(p.files), fmtInt(p.totalFiles));
    text += speedPart(speed);
    if (pace > 0 && p.bytes < p.totalBytes) {
      text += "  |  Rest " + fmtDur(secondsToNanos(static_cast<double>(p.totalBytes - p.bytes) / pace));
    }
  } else {
    text = fmt::format("  {}  |  {} Dateien", fmtBytes(p.bytes), fmtInt(p.files));
    text += speedPart(speed);
  }
  // The name comes last because live cuts at the end, so a narrow terminal loses the name before
  // the figures.
  if (!p.current.empty()) text += "  |  " + repairUtf8(p.current);
  return text;
}

}  // namespace kv
