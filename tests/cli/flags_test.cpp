// Option parsing conventions and the usage-error report, checked in-process
// with an option set shaped like the commands' own.
#include "cli/flags.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "cli/ui.hpp"
#include "sys/fd.hpp"
#include "sys/program.hpp"

namespace kv {
namespace {

// Runs parseFlags over argument lists and checks either the leftover positional arguments plus a
// one-line summary of the values, or the exact error text. Parsed owns the variables and options()
// registers pointers to them, so a Parsed must stay in place until the parse is over. The later
// tests send usageError's output through a pipe to compare it byte for byte, and check how the
// program name is taken from a start path.
struct Parsed {
  bool dryRun = false;
  bool del = false;
  StrList excludes;
  std::int64_t retries = 5;
  int port = 47600;
  double bwlimit = 0;
  std::string ssh;

  OptionSet options() {
    OptionSet set("push");
    set.addBool("dry-run", &dryRun);
    // Same target as dry-run, so either spelling sets the one field.
    set.addBool("n", &dryRun);
    set.addBool("delete", &del);
    set.addList("exclude", &excludes);
    set.addInt("retries", &retries);
    // The target's type sets the range: 4294967296 (2^32) would fit the 64-bit retries but must be
    // refused for this int.
    set.addInt("port", &port);
    set.addFloat("bwlimit", &bwlimit);
    set.addText("ssh", &ssh);
    return set;
  }
  // Lists are joined with "|" so that the text tells two entries, [a|b], from one entry containing
  // a comma, [a,b]. An empty list and a list of one empty string both print as [].
  [[nodiscard]] std::string summary() const {
    return fmt::format("dry={} delete={} exclude=[{}] retries={} port={} bwlimit={} ssh={}", dryRun, del,
                       fmt::join(excludes, "|"), retries, port, bwlimit, ssh);
  }
};

struct Case {
  std::vector<std::string> args;
  std::vector<std::string> positional;
  std::string want;  // summary of the parsed values, or the error text
};

// Must match Parsed's initial values and summary()'s field order and spacing, because with() finds
// fields in this text by their names.
const std::string kDefaults = "dry=false delete=false exclude=[] retries=5 port=47600 bwlimit=0 ssh=";

// Needs a change with "=" in it. The key ends at the first one, so "ssh=root@h=x" still yields the
// key "ssh=".
std::string with(std::string_view change) {
  // The defaults with one field replaced: "delete=true".
  std::string out = kDefaults;
  std::string_view key = change.substr(0, change.find('=') + 1);
  std::size_t at = out.find(" " + std::string(key));
  // The search text starts with a space, so only dry, the first field, is not found and gets
  // offset 0. For "delete=true" the match is at 9, the field starts at 10 and ends at the space at
  // 22.
  at = at == std::string::npos ? 0 : at + 1;
  std::size_t end = out.find(' ', at);
  // ssh is the last field, so no space follows it and the replacement runs to the end of the text.
  out.replace(at, end == std::string::npos ? std::string::npos : end - at, change);
  return out;
}

TEST(ParseFlags, Conventions) {
  // An option that takes a value swallows the next argument whatever it looks like ("-ssh -n"
  // gives ssh=-n), while a boolean accepts a value only after "=", so "--delete false" leaves
  // "false" as a positional argument. A repeated boolean keeps its last value. A leading 0 means
  // octal: 017 is 15, and 08 is a parse error because 8 is no octal digit.
  const std::vector<Case> cases = {
      // interleaved options and positional arguments
      {{"--dry-run", "SRC", "--exclude", "*.log", "DST"}, {"SRC", "DST"},
       "dry=true delete=false exclude=[*.log] retries=5 port=47600 bwlimit=0 ssh="},
      {{"SRC", "-n", "DST", "--delete"}, {"SRC", "DST"},
       "dry=true delete=true exclude=[] retries=5 port=47600 bwlimit=0 ssh="},
      // repeatable, never split
      {{"-exclude=a", "--exclude", "b"}, {}, with("exclude=[a|b]")},
      {{"--exclude", "a,b"}, {}, with("exclude=[a,b]")},
      {{"--exclude="}, {}, with("exclude=[]")},
      // "--" ends the options; "-" is an argument
      {{"--", "--delete", "x"}, {"--delete", "x"}, kDefaults},
      {{"a", "--", "-n", "--"}, {"a", "-n", "--"}, kDefaults},
      {{"-", "--delete"}, {"-"}, with("delete=true")},
      // "--" taken as an option's value does not end the options
      {{"--exclude", "--", "a", "--delete"}, {"a"},
       "dry=false delete=true exclude=[--] retries=5 port=47600 bwlimit=0 ssh="},
      // values after "=" or as the next argument
      {{"--ssh=root@h=x"}, {}, with("ssh=root@h=x")},
      {{"-ssh", "-n"}, {}, with("ssh=-n")},
      {{"--port", "2222"}, {}, with("port=2222")},
      // booleans
      {{"--delete=false"}, {}, kDefaults},
      {{"--delete=True"}, {}, with("delete=true")},
      {{"--delete=T", "--delete=0"}, {}, kDefaults},
      {{"--delete", "false"}, {"false"}, with("delete=true")},
      {{"--delete=yes"}, {}, "invalid boolean value \"yes\" for -delete: parse error"},
      {{"--delete="}, {}, "invalid boolean value \"\" for -delete: parse error"},
      // integers with prefixes
      {{"--retries=0x1F"}, {}, with("retries=31")},
      {{"--retries=0o17"}, {}, with("retries=15")},
      {{"--retries=017"}, {}, with("retries=15")},
      {{"--retries=0b101"}, {}, with("retries=5")},
      {{"--retries=-3"}, {}, with("retries=-3")},
      {{"--retries=08"}, {}, "invalid value \"08\" for flag -retries: parse error"},
      {{"--retries", "abc"}, {}, "invalid value \"abc\" for flag -retries: parse error"},
      {{"--retries=9223372036854775808"}, {}, "invalid value \"9223372036854775808\" for flag -retries: value out of range"},
      {{"--port=4294967296"}, {}, "invalid value \"4294967296\" for flag -port: value out of range"},
      // the one decimal option
      {{"--bwlimit", "2.5"}, {}, with("bwlimit=2.5")},
      {{"--bwlimit=1e400"}, {}, "invalid value \"1e400\" for flag -bwlimit: value out of range"},
      {{"--bwlimit=zwei"}, {}, "invalid value \"zwei\" for flag -bwlimit: parse error"},
      // errors name the option with one dash whatever was typed
      {{"--port"}, {}, "flag needs an argument: -port"},
      {{"SRC", "--foo=1"}, {}, "flag provided but not defined: -foo"},
      {{"---x"}, {}, "bad flag syntax: ---x"},
      {{"-=x"}, {}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Parsed parsed;
    auto result = parseFlags(parsed.options(), c.args);
    std::string label = fmt::format("{}", fmt::join(c.args, " "));
    // This also catches an unexpected failure, as no error text equals a summary. After an error
    // neither the positional arguments nor the values are compared.
    if (!result) {
      EXPECT_EQ(result.error().text(), c.want) << label;
      continue;
    }
    EXPECT_EQ(*result, c.positional) << label;
    EXPECT_EQ(parsed.summary(), c.want) << label;
  }
}

TEST(ParseFlags, HelpRequests) {
  // The first element is spelled out because the list's element type is deduced from it; the bare
  // braces after it could not supply one.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"SRC", "--h"}}) {
    Parsed parsed;
    auto result = parseFlags(parsed.options(), args);
    ASSERT_FALSE(result.has_value()) << args.back();
    // Neither h nor help is registered in options(), so parseFlags has to recognise them itself.
    // The check is on the error's identity, not its wording.
    EXPECT_TRUE(result.error().is(errHelpRequested)) << args.back();
  }
}

// Writes and then reads on the same thread, which works only while the whole report fits into the
// pipe's buffer; a longer one would block the write.
std::string usageErrorOutput(const Error* err) {
  int fds[2];
#ifdef _WIN32
  // Binary mode keeps "\n" from becoming "\r\n", which would break the exact comparison.
  EXPECT_EQ(::_pipe(fds, 1 << 16, _O_BINARY), 0);
#else
  EXPECT_EQ(::pipe(fds), 0);
#endif
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  {
    UI ui(writeEnd.get(), -1, TermFacts{});
    EXPECT_EQ(usageError(ui, "listen", err), 2);
  }
  // The read loop ends only when no write end is open any more; without this reset it would wait
  // forever.
  writeEnd.reset();
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(UsageError, RewritesTheParsersWordsAndPointsToHelp) {
  setStartPath("/usr/local/bin/kovanta");
  // Only for arguments that fail to parse, since error() is taken without a check. The error is
  // returned by value and so outlives the local Parsed.
  auto parseError = [](std::vector<std::string> args) {
    Parsed parsed;
    return parseFlags(parsed.options(), args).error();
  };
  struct Case {
    std::optional<Error> err;
    std::string want;
  };
  const std::string hint = "  Hilfe: kovanta help\n";
  // Two parser messages are reworded in German and the others pass through unchanged. A help
  // request and a missing error both print the hint alone.
  const std::vector<Case> cases = {
      {parseError({"--port"}), "  [FEHLER] Option braucht einen Wert: -port\n" + hint},
      {parseError({"--foo"}), "  [FEHLER] unbekannte Option -foo\n" + hint},
      {parseError({"--port=x"}), "  [FEHLER] invalid value \"x\" for flag -port: parse error\n" + hint},
      {parseError({"--help"}), hint},
      {Error::plain("Bitte QUELLE und ZIEL angeben."), "  [FEHLER] Bitte QUELLE und ZIEL angeben.\n" + hint},
      {std::nullopt, hint},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usageErrorOutput(c.err ? &*c.err : nullptr), c.want);
  }
  // The start path outlives the test, so it is emptied for whatever runs next in this process.
  setStartPath("");
}

TEST(ProgName, BaseNameOfTheStartPath) {
  struct Case {
    const char* argv0;
    NameRules rules;
    const char* want;
  };
  // The "kv2" case proves that the name really comes from the path, as "kovanta" is also the
  // fallback. The fallback covers an empty path, ".", a trailing slash and the cli.test binary.
  // Under Windows rules both slashes separate, and ".exe" stays.
  for (const Case& c : std::initializer_list<Case>{{"/usr/bin/kovanta", NameRules::Unix, "kovanta"},
                                                    {"./kv2", NameRules::Unix, "kv2"},
                                                    {"C:\\Tools\\kovanta.exe", NameRules::Windows, "kovanta.exe"},
                                                    {"C:/Tools/kovanta.exe", NameRules::Windows, "kovanta.exe"},
                                                    {"kovanta.exe", NameRules::Windows, "kovanta.exe"},
                                                    {"", NameRules::Unix, "kovanta"},
                                                    {".", NameRules::Unix, "kovanta"},
                                                    {"/tmp/go-build/cli.test", NameRules::Unix, "kovanta"},
                                                    {"/opt/bin/", NameRules::Unix, "kovanta"}}) {
    EXPECT_EQ(progNameFrom(c.argv0, c.rules), c.want) << c.argv0;
  }
}

}  // namespace
}  // namespace kv
