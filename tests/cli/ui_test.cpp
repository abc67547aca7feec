// The terminal UI written into real pseudo-terminals and pipes: lines, marks,
// the live line rewritten in place, colours, cutting to the width, hostile
// names, prompts and the silent UI.
#include "cli/ui.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "support/support.hpp"
#include "sys/fd.hpp"

namespace kv {
namespace {

using std::chrono::seconds;

// Written behind the UI's own output so that a reader knows where to stop while the descriptor
// stays open. No text drawn by a test may contain it, or the result would end early.
constexpr std::string_view kEnd = "#END#";

// Reads from fd until the marker arrives; returns what came before it.
std::string readUntil(int fd, std::string_view marker) {
  std::string got;
  char buf[4096];
  // The search covers all text gathered so far, so a marker split between two reads is still
  // found.
  while (got.find(marker) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;  // a test never hangs
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t at = got.find(marker);
  EXPECT_NE(at, std::string::npos) << "output so far: " << got;
  // The check above does not stop the test. Without a marker, at is npos and substr returns
  // everything that arrived.
  return got.substr(0, at);
}

// A pseudo-terminal in raw mode, so that what the UI writes to the terminal
// side arrives unchanged at the controlling side.
class Pty {
 public:
  // The column count goes into the terminal's window size, which is where the UI gets its width
  // when COLUMNS is unset.
  explicit Pty(int columns) {
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    master_.reset(master);
    slave_.reset(slave);
    // Without raw mode the terminal would send each "\n" on as "\r\n", and the byte-for-byte
    // comparisons in the tests would fail.
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
  }
  [[nodiscard]] int terminal() const { return slave_.get(); }
  // Everything written to the terminal side so far.
  std::string output() {
    (void)::write(slave_.get(), kEnd.data(), kEnd.size());
    // Reading takes the bytes out of the terminal, so a second call returns just what was written
    // since the first.
    return readUntil(master_.get(), kEnd);
  }

 private:
  UniqueFd master_, slave_;
};

// A pipe standing for redirected output (or for typed input).
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
  [[nodiscard]] int readEnd() const { return read_.get(); }
  [[nodiscard]] int writeEnd() const { return write_.get(); }
  // Nobody reads while the UI writes, so the text waits in the pipe's buffer until this call.
  // Output larger than that buffer would block the test inside the UI.
  std::string output() {
    (void)::write(write_.get(), kEnd.data(), kEnd.size());
    return readUntil(read_.get(), kEnd);
  }
  // Typed input: the text, then the end of input.
  void type(std::string_view text) {
    (void)::write(write_.get(), text.data(), text.size());
    // Closing the only write end is what lets the reader see the end of input after the text. It
    // also means that type() works once per pipe and that output() cannot follow it.
    write_.reset();
  }

 private:
  UniqueFd read_, write_;
};

// Unsets COLUMNS for one test, so the width comes from the terminal alone.
class NoColumns {
 public:
  NoColumns() {
    // The value is copied because the pointer from getenv need not survive the unsetenv below.
    if (const char* old = std::getenv("COLUMNS")) old_ = old;
    ::unsetenv("COLUMNS");
  }
  ~NoColumns() {
    // Restores an earlier value only. If COLUMNS was unset before, a test that sets it has to
    // unset it itself.
    if (old_) ::setenv("COLUMNS", old_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_;
};

// The tables below show what the flags change: without the third there are no colours, without the
// second a live line is overwritten with blanks instead of an erase sequence, and without the
// first it is not rewritten at all.
constexpr TermFacts kColour{true, true, true};
constexpr TermFacts kNoColour{true, true, false};  // NO_COLOR
constexpr TermFacts kDumb{true, false, false};     // TERM=dumb
constexpr TermFacts kRedirected{false, false, false};

// Covers the transitions of the live line: none yet, replaced by another, interrupted by a
// finished line, and ended explicitly.
void drawSample(UI& ui) {
  ui.ok("fertig");
  ui.live("eins");
  ui.live("zwei");
  ui.fail("kaputt");
  ui.live("drei");
  ui.endLive();
  // A second end with no live line showing must write nothing; the expected strings hold just one
  // erase after "drei".
  ui.endLive();
  ui.warn("Achtung");
}

TEST(UI, LiveLineOnTerminalIsRewrittenInPlace) {
  NoColumns noColumns;
  // On 30 columns the live line uses at most 29, so erasing it without an escape sequence takes 29
  // blanks.
  const std::string blanks29(29, ' ');
  struct Case {
    const char* name;
    TermFacts facts;
    std::string want;
  };
  const std::string dumbLive = [] {
    // Pads to 29 so that the longer remains of an older text vanish: "eins" gets 25 blanks.
    // Counting bytes is right here because the samples are ASCII, and a text over 29 bytes would
    // make the subtraction wrap.
    auto padded = [](std::string t) { return "\r" + t + std::string(29 - t.size(), ' ') + "\r"; };
    return padded("eins") + padded("zwei");
  }();
  for (const Case& c : std::initializer_list<Case>{
           {"colour", kColour,
            "  \x1b[32m[OK]\x1b[0m fertig\n\r\x1b[2Keins\r\x1b[2Kzwei\r\x1b[2K  \x1b[31m[FEHLER]\x1b[0m kaputt\n"
            "\r\x1b[2Kdrei\r\x1b[2K  \x1b[33m[!]\x1b[0m Achtung\n"},
           {"no colour", kNoColour,
            "  [OK] fertig\n\r\x1b[2Keins\r\x1b[2Kzwei\r\x1b[2K  [FEHLER] kaputt\n\r\x1b[2Kdrei\r\x1b[2K  [!] Achtung\n"},
           {"dumb terminal", kDumb,
            "  [OK] fertig\n" + dumbLive + "\r" + blanks29 + "\r  [FEHLER] kaputt\n\r" + "drei" +
                std::string(25, ' ') + "\r\r" + blanks29 + "\r  [!] Achtung\n"},
       }) {
    Pty pty(30);
    UI ui(pty.terminal(), -1, c.facts);
    drawSample(ui);
    EXPECT_EQ(pty.output(), c.want) << c.name;
  }
}

TEST(UI, RedirectedOutputHasPlainLinesAndSparseLiveText) {
  Pipe out;
  // The UI gets its time from a lambda that refers to this variable, so adding to it moves the
  // UI's clock without waiting.
  std::chrono::steady_clock::time_point now{};
  UI ui(out.writeEnd(), -1, kRedirected, Output::Shown, [&] { return now; });
  // All of this happens at time 0. "eins" is written, while "zwei" and "drei" fall into the quiet
  // period and are dropped; the finished lines are not held back.
  drawSample(ui);
  now += seconds(29);
  ui.live("vier");  // too soon after "eins"
  now += seconds(1);
  // Exactly 30 seconds after "eins", which is enough for the next live text to appear.
  ui.live("fünf");
  ui.head("Titel");
  EXPECT_EQ(out.output(), "  [OK] fertig\neins\n  [FEHLER] kaputt\n  [!] Achtung\nfünf\n\nTitel\n─────\n");
}

TEST(UI, LiveTextIsCutInCharactersToTheWidth) {
  NoColumns noColumns;
  std::string umlauts;
  for (int i = 0; i < 40; ++i) umlauts += "ä";
  std::string kept;
  // With 30 columns the limit is 29 characters: 26 umlauts and three dots. Each umlaut takes two
  // bytes, so a cut that counted bytes would keep too few or split one.
  for (int i = 0; i < 26; ++i) kept += "ä";
  Pty pty(30);
  UI ui(pty.terminal(), -1, kColour);
  ui.live(umlauts);
  ui.live(std::string(29, 'x'));  // exactly the limit: not cut
  EXPECT_EQ(pty.output(), "\r\x1b[2K" + kept + "...\r\x1b[2K" + std::string(29, 'x'));
}

TEST(UI, HeadingRuleFollowsTitleAndWidth) {
  NoColumns noColumns;
  const std::string title(40, 'T');
  auto rule = [](int n) {
    std::string r;
    // The line sign takes several bytes in UTF-8, so the rule is built by appending strings, not
    // by repeating a char.
    for (int i = 0; i < n; ++i) r += "─";
    return r;
  };
  struct Case {
    int columns;
    int wantRule;
  };
  // A 5-column terminal is reported as 100 wide: too small to be believed.
  for (const Case& c : std::initializer_list<Case>{{30, 29}, {5, 40}, {200, 40}}) {
    Pty pty(c.columns);
    UI ui(pty.terminal(), -1, kColour);
    ui.head(title);
    EXPECT_EQ(pty.output(), "\n\x1b[1;36m" + title + "\x1b[0m\n\x1b[36m" + rule(c.wantRule) + "\x1b[0m\n")
        << c.columns;
  }
}

// Every escape sequence the UI itself may draw.
const std::set<std::string> kOwnSequences = {"\x1b[2K", "\x1b[0m", "\x1b[1m", "\x1b[31m", "\x1b[32m",
                                             "\x1b[33m", "\x1b[36m", "\x1b[1;36m"};

// The literals of the name are split after \x9b because a hex escape swallows every hex digit that
// follows, here the 6.
TEST(UI, HostileNamesCannotSteerTheTerminal) {
  NoColumns noColumns;
  // Clear screen, recolour, move the cursor, ring the bell, an 8-bit CSI (raw
  // and as a UTF-8 code point), a bidi override and a broken UTF-8 sequence.
  const std::string name =
      "evil\x1b[2J\x1b[31mred\x1b[10;10H\r\n\x07\t\x9b" "6n\xc2\x9b" "6n\xe2\x80\xae" "gpj.exe\xc3";
  // Wide enough that neither the live line nor the heading is cut; a cut name would be missing
  // from the count below.
  Pty pty(200);
  Pipe in;
  // One line for each question below: Enter takes the default of ask, Enter takes the default of
  // confirm, and 1 picks the only option.
  in.type("\n\n1\n");
  UI ui(pty.terminal(), in.readEnd(), kColour);
  ui.line(name);
  ui.linef("Datei {} fehlt", name);
  ui.info(name);
  ui.ok(name);
  ui.warn(name);
  ui.fail(name);
  ui.head(name);
  ui.lineStyled({{name, Style::Bold}, {name}});
  ui.live(name);
  ASSERT_TRUE(ui.ask(name, name).has_value());
  ASSERT_TRUE(ui.confirm(name, true).has_value());
  ASSERT_TRUE(ui.choose(name, {name}, -1).has_value());
  std::string out = pty.output();

  const std::string shown = visibleText(name);
  EXPECT_EQ(shown,
            "evil\\x1b[2J\\x1b[31mred\\x1b[10;10H\\r\\n\\a\\t\\x9b6n\\u009b6n\\u202egpj.exe\\xc3");
  std::size_t count = 0;
  for (std::size_t at = out.find(shown); at != std::string::npos; at = out.find(shown, at + 1)) ++count;
  // One each from line, linef, info, ok, warn, fail and head makes 7, the two runs of lineStyled
  // 9, live 10, ask with question and default 12, confirm 13, choose with title and option 15.
  EXPECT_EQ(count, 15u);

  // Repairing text that is already valid changes nothing, so equality proves that the output is
  // valid UTF-8.
  EXPECT_EQ(repairUtf8(out), out) << "broken UTF-8 reached the terminal";
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      // The erase sequence ends in K and is matched first; the other permitted sequences are
      // colours and run up to their m.
      std::string seq = out.compare(i, 4, "\x1b[2K") == 0 ? "\x1b[2K" : out.substr(i, out.find('m', i) - i + 1);
      EXPECT_TRUE(kOwnSequences.count(seq)) << "foreign escape sequence at " << i << ": " << visibleText(seq);
    } else if (c == '\r') {
      // A lone carriage return could let a name overwrite the start of its own line, so it is
      // accepted only as part of the live line's erase.
      EXPECT_EQ(out.compare(i, 5, "\r\x1b[2K"), 0) << "carriage return outside the live line at " << i;
    } else {
      EXPECT_FALSE(c < 0x20 && c != '\n') << "control byte " << int(c) << " at " << i;
      EXPECT_NE(out.compare(i, 2, "\xc2\x9b"), 0) << "C1 control at " << i;
      EXPECT_NE(out.compare(i, 3, "\xe2\x80\xae"), 0) << "bidi override at " << i;
    }
  }
}

// Blanks and the carriage return around an answer are dropped, an answer of blanks counts as
// empty, and a last line without a line break is still an answer.
TEST(UI, AskTrimsAndFallsBackToTheDefault) {
  struct Case {
    std::string typed;
    std::string defaultAnswer;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{{"  /var/www \r\n", "", "/var/www"},
                                                    {"\n", "/srv", "/srv"},
                                                    {"   \n", "/srv", "/srv"},
                                                    {"ohne Zeilenende", "", "ohne Zeilenende"}}) {
    Pipe out, in;
    in.type(c.typed);
    UI ui(out.writeEnd(), in.readEnd(), kRedirected);
    auto answer = ui.ask("Ziel", c.defaultAnswer);
    ASSERT_TRUE(answer.has_value()) << c.typed;
    EXPECT_EQ(*answer, c.want);
    EXPECT_EQ(out.output(), c.defaultAnswer.empty() ? "  Ziel: " : "  Ziel [" + c.defaultAnswer + "]: ");
  }
}

TEST(UI, EndedInputCancelsAndEndsThePromptLine) {
  Pipe out, in;
  in.type("");
  UI ui(out.writeEnd(), in.readEnd(), kRedirected);
  auto answer = ui.ask("Ziel", "x");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is(errCancelled));
  EXPECT_EQ(answer.error().text(), "abgebrochen");
  // The line break closes the open prompt, so whatever is printed next starts on a line of its
  // own.
  EXPECT_EQ(out.output(), "  Ziel [x]: \n");

  // The end of input lasts: later questions are cancelled too, and a default does not stand in for
  // the missing answer.
  auto yes = ui.confirm("Weiter?", true);
  ASSERT_FALSE(yes.has_value());
  EXPECT_TRUE(yes.error().is(errCancelled));
  auto pick = ui.choose("Was?", {"a"}, 0);
  ASSERT_FALSE(pick.has_value());
  EXPECT_TRUE(pick.error().is(errCancelled));
}

TEST(UI, ConfirmAnswers) {
  struct Case {
    std::string typed;
    bool defaultYes;
    bool want;
    int reminders;  // how often "Bitte j oder n eingeben." was needed
  };
  // German and English words count in either case, and an empty line takes the default. Anything
  // else brings the reminder and the same prompt again, so "jein" and "vielleicht" cost two
  // reminders before "j" is accepted.
  for (const Case& c : std::initializer_list<Case>{{"JA\n", false, true, 0},
                                                    {"y\n", false, true, 0},
                                                    {"Nein\n", true, false, 0},
                                                    {"no\n", true, false, 0},
                                                    {"\n", true, true, 0},
                                                    {"\n", false, false, 0},
                                                    {"jein\nvielleicht\nj\n", false, true, 2},
                                                    {"n", true, false, 0}}) {
    Pipe out, in;
    in.type(c.typed);
    UI ui(out.writeEnd(), in.readEnd(), kRedirected);
    auto answer = ui.confirm("Starten?", c.defaultYes);
    ASSERT_TRUE(answer.has_value()) << c.typed;
    EXPECT_EQ(*answer, c.want) << c.typed;
    std::string prompt = c.defaultYes ? "  Starten? (J/n): " : "  Starten? (j/N): ";
    std::string want = prompt;
    for (int i = 0; i < c.reminders; ++i) want += "  Bitte j oder n eingeben.\n" + prompt;
    EXPECT_EQ(out.output(), want) << c.typed;
  }
}

TEST(UI, ChooseNumbersOptionsAndInsistsOnAValidNumber) {
  Pipe out, in;
  // 0, a word and 4 are refused, which gives three retries, and 2 is accepted. The empty line
  // stays unread for the second question.
  in.type("0\nzwei\n4\n2\n\n");
  UI ui(out.writeEnd(), in.readEnd(), kRedirected);
  auto pick = ui.choose("Wohin?", {"Linux", "Windows", "Zurück"}, -1);
  ASSERT_TRUE(pick.has_value());
  // Options are shown from 1 but returned from 0, so the typed 2 comes back as 1.
  EXPECT_EQ(*pick, 1);
  const std::string retry = "  Bitte eine Zahl von 1 bis 3 eingeben.\n  Auswahl: ";
  EXPECT_EQ(out.output(), "\n  Wohin?\n    1) Linux\n    2) Windows\n    3) Zurück\n  Auswahl: " + retry + retry +
                              retry);

  // The default is an index as well: 2 is offered as [3]. The -1 above means no default, so that
  // prompt shows no brackets.
  auto byDefault = ui.choose("Wohin?", {"Linux", "Windows", "Zurück"}, 2);
  ASSERT_TRUE(byDefault.has_value());
  EXPECT_EQ(*byDefault, 2);
  EXPECT_TRUE(out.output().ends_with("  Auswahl [3]: "));
}

TEST(UI, ChooseTitleIsBoldWithColour) {
  Pty pty(80);
  Pipe in;
  in.type("1\n");
  UI ui(pty.terminal(), in.readEnd(), kColour);
  ASSERT_TRUE(ui.choose("Wohin?", {"Linux"}, 0).has_value());
  EXPECT_EQ(pty.output(), "\n  \x1b[1mWohin?\x1b[0m\n    1) Linux\n  Auswahl [1]: ");
}

TEST(UI, SilentUIPrintsNothingAndNeverReads) {
  Pipe out, in;
  // An answer is waiting and the default is yes, so the cancelled result shows that neither was
  // used.
  in.type("j\n");
  UI ui(out.writeEnd(), in.readEnd(), kRedirected, Output::Silent);
  drawSample(ui);
  ui.head("Titel");
  ui.line("x");
  ui.block("a\nb\n");
  auto answer = ui.confirm("Weiter?", true);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is(errCancelled));
  EXPECT_EQ(out.output(), "");
  EXPECT_TRUE(ui.silent());
}

TEST(UI, WidthIsTheTerminalsOr120WhenRedirected) {
  NoColumns noColumns;
  Pty wide(132), tiny(5);
  Pipe out;
  EXPECT_EQ(UI(wide.terminal(), -1, kColour).width(), 132);
  EXPECT_EQ(UI(tiny.terminal(), -1, kColour).width(), 100);
  EXPECT_EQ(UI(out.writeEnd(), -1, kRedirected).width(), 120);
  ::setenv("COLUMNS", "64", 1);
  // COLUMNS wins over what the terminal reports, here over a size too small to be believed.
  EXPECT_EQ(UI(tiny.terminal(), -1, kColour).width(), 64);
  ::unsetenv("COLUMNS");
}

TEST(TextForScreen, QuotedTextEscapesLikeACommandLineQuote) {
  struct Case {
    std::string text;
    const char* want;
  };
  // Valid UTF-8 stays readable, while control bytes and stray bytes become \x escapes. The NUL
  // case passes its length because a plain literal would end at the NUL and test an empty string.
  for (const Case& c : std::initializer_list<Case>{{"Push", "\"Push\""},
                                                    {"a\"b\\c", "\"a\\\"b\\\\c\""},
                                                    {"\x1b[2J", "\"\\x1b[2J\""},
                                                    {"Größe", "\"Größe\""},
                                                    {"\xff", "\"\\xff\""},
                                                    {std::string("\0", 1), "\"\\x00\""}}) {
    EXPECT_EQ(quotedText(c.text), c.want);
  }
}

}  // namespace
}  // namespace kv
