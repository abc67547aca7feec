/*
 * Walks a command's arguments, writes option values through the pointers held by an OptionSet and
 * collects the rest as positional arguments. parseFlags calls parseOptions in turns: each call
 * consumes options up to the first other argument, which parseFlags takes before resuming behind
 * it. The target's type decides how a value is converted. The first error ends the parsing, and
 * targets written before it keep their new values. usageError turns such an error into terminal
 * output and exit code 2.
 */
#include "cli/flags.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "cli/ui.hpp"
#include "sys/program.hpp"

namespace kv {

const LocalText errHelpRequested{"flag: help requested", "flag: help requested"};

namespace {

enum class NumberError { None, Syntax, Range };

std::string_view numberErrorText(NumberError e) { return e == NumberError::Range ? "value out of range" : "parse error"; }

// Integers in the forms 123, -123, 0x1F, 0o17, 017 and 0b101.
NumberError parseInteger(std::string_view text, std::int64_t& out) {
  bool negative = false;
  // The sign comes off before the base prefix, so -0x1F is read as 1F in base 16 and gives -31.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // A leading zero selects the base only if something follows it: 017 becomes 17 in base 8, which
  // is 15, while a lone 0 stays decimal.
  if (text.size() >= 2 && text[0] == '0') {
    // Setting bit 0x20 lowers a letter, so 0X1F and 0x1F are the same; digits already have that
    // bit.
    char marker = static_cast<char>(text[1] | 0x20);
    if (marker == 'x') {
      base = 16, text.remove_prefix(2);
    } else if (marker == 'o') {
      base = 8, text.remove_prefix(2);
    } else if (marker == 'b') {
      base = 2, text.remove_prefix(2);
    } else {
      base = 8, text.remove_prefix(1);
    }
  }
  // Catches the empty text as well as a bare sign or prefix, such as "-" or "0x".
  if (text.empty()) return NumberError::Syntax;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters count from 10 up to 35 whatever the base; the comparison with base then refuses
      // those too large, such as g (16) in hexadecimal.
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return NumberError::Syntax;
    }
    if (digit >= base) return NumberError::Syntax;
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. In base
    // 10 the test keeps value * 10 + digit within 64 bits.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return NumberError::Range;
    value = value * base + digit;
  }
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further: 9223372036854775808 is valid only with a minus. It
    // maps straight to the minimum, since negating it as a signed number would overflow.
    if (value > kMaxPositive + 1) return NumberError::Range;
    out = value == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  } else {
    if (value > kMaxPositive) return NumberError::Range;
    out = static_cast<std::int64_t>(value);
  }
  return NumberError::None;
}

NumberError parseFloat(std::string_view text, double& out) {
  // from_chars accepts a minus but no plus, so the plus is removed here. Without the second test
  // "+-1" would then pass as -1.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return NumberError::Syntax;
  }
  if (text.empty()) return NumberError::Syntax;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Checked before ec, so a number with trailing text, such as 1.5x or 1e999x, is a syntax error
  // even if its numeric part is out of range.
  if (end != text.data() + text.size()) return NumberError::Syntax;
  if (ec == std::errc::result_out_of_range) return NumberError::Range;
  return ec == std::errc{} ? NumberError::None : NumberError::Syntax;
}

// Only these spellings count, so "tRUE" or "yes" gives nullopt, which keeps an invalid text apart
// from a valid false.
std::optional<bool> parseBoolean(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::unexpected<Error> badValue(std::string_view value, std::string_view name, NumberError e) {
  return kv::fail(Error::plain(
      fmt::format("invalid value {} for flag -{}: {}", quotedText(value), name, numberErrorText(e))));
}

// Stores a value into a non-boolean option.
Status setValue(const OptionSet::Target& target, std::string_view name, const std::string& value) {
  // Boolean targets don't come here, as parseOptions handles them itself. Numbers are stored only
  // after they parsed, so a bad value leaves the default in place.
  if (auto* text = std::get_if<std::string*>(&target)) {
    **text = value;
  } else if (auto* list = std::get_if<StrList*>(&target)) {
    (*list)->push_back(value);
  } else if (auto* number = std::get_if<double*>(&target)) {
    double parsed = 0;
    if (NumberError e = parseFloat(value, parsed); e != NumberError::None) return badValue(value, name, e);
    **number = parsed;
  } else {
    std::int64_t parsed = 0;
    NumberError e = parseInteger(value, parsed);
    if (auto* small = std::get_if<int*>(&target)) {
      // Integers are parsed in 64 bits first. With a 32-bit int, 3000000000 parses well but has to
      // be refused here, as the cast below would change it.
      if (e == NumberError::None &&
          (parsed < std::numeric_limits<int>::min() || parsed > std::numeric_limits<int>::max())) {
        e = NumberError::Range;
      }
      if (e != NumberError::None) return badValue(value, name, e);
      **small = static_cast<int>(parsed);
    } else {
      if (e != NumberError::None) return badValue(value, name, e);
      *std::get<std::int64_t*>(target) = parsed;
    }
  }
  return {};
}

// Tells parseFlags where to go on; next equals the argument count when nothing is left.
struct Stop {
  std::size_t next;  // first argument not parsed
  bool doubleDash;   // parsing ended at "--", which is consumed
};

// Parses options from args[pos] on until an argument that is not an option.
Result<Stop> parseOptions(const OptionSet& options, const std::vector<std::string>& args, std::size_t pos) {
  while (pos < args.size()) {
    const std::string& arg = args[pos];
    // An empty argument and a lone "-" are positional. "-5" in this place is taken for an option
    // named 5.
    if (arg.size() < 2 || arg[0] != '-') return Stop{pos, false};
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return Stop{pos + 1, true};
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return kv::fail(Error::plain("bad flag syntax: " + arg));
    }
    // Steps past the option itself, so that args[pos] is its possible value from here on.
    ++pos;
    std::optional<std::string> value;
    // The first "=" splits: --key=a=b gives key and a=b. --key= gives an empty value, which still
    // counts as given and doesn't take the next argument.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const OptionSet::Target* target = options.find(name);
    if (target == nullptr) {
      // Reached only if the command has no option of that name, so a command can define its own h.
      if (name == "help" || name == "h") return kv::fail(Error::localized(errHelpRequested));
      return kv::fail(Error::plain(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (auto* flag = std::get_if<bool*>(target)) {
      // A boolean never takes the next argument: "--once false" sets it to true and leaves "false"
      // as positional. Only --once=false turns it off.
      if (!value) {
        **flag = true;
        continue;
      }
      std::optional<bool> parsed = parseBoolean(*value);
      if (!parsed) {
        return kv::fail(
            Error::plain(fmt::format("invalid boolean value {} for -{}: parse error", quotedText(*value), name)));
      }
      **flag = *parsed;
      continue;
    }
    // The next argument is the value whatever it looks like, so "--port -5" passes -5 and "--key
    // --" passes the two dashes.
    if (!value && pos < args.size()) value = args[pos++];
    if (!value) return kv::fail(Error::plain(fmt::format("flag needs an argument: -{}", name)));
    KV_TRY(setValue(*target, name, *value));
  }
  return Stop{pos, false};
}

void replaceOnce(std::string& text, std::string_view from, std::string_view to) {
  if (std::size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

// The map's std::less<> allows the lookup by string_view without building a string. The pointer
// leads into the map and is valid as long as the entry exists.
const OptionSet::Target* OptionSet::find(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

// For "a --once b -- --c", with once a boolean, the result is a, b and --c.
Result<std::vector<std::string>> parseFlags(const OptionSet& options, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::size_t pos = 0;
  while (pos < args.size()) {
    Stop stop = KV_TRY(parseOptions(options, args, pos));
    if (stop.doubleDash) {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(stop.next), args.end());
      break;
    }
    if (stop.next >= args.size()) break;
    positional.push_back(args[stop.next]);
    pos = stop.next + 1;
  }
  return positional;
}

// A help request and a null err print only the hint, yet still return 2. The texts replaced are
// those parseOptions builds, so rewording one there means changing it here too.
int usageError(UI& ui, std::string_view /*command*/, const Error* err) {
  if (err != nullptr && !err->is(errHelpRequested)) {
    std::string text = err->text();
    replaceOnce(text, "flag provided but not defined: ", "unbekannte Option ");
    replaceOnce(text, "flag needs an argument: ", "Option braucht einen Wert: ");
    ui.fail(text);
  }
  ui.info(fmt::format("Hilfe: {} help", progName()));
  return 2;
}

}  // namespace kv
