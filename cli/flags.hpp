// Option parsing shared by every command with options: one or two dashes,
// values after a blank or "=", booleans, integers with base prefixes,
// repeatable text options, options and positional arguments interleaved, and
// "--" ending the options; plus the usage-error report of the front end.
// Parsing errors are returned with the wording that usageError rewrites.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace kv {

class UI;

// A repeatable text option: every occurrence appends its value unchanged.
using StrList = std::vector<std::string>;

// The user asked for help inside a command (-h, -help, --help).
extern const LocalText errHelpRequested;

// The options of one command. The targets are borrowed and receive the parsed
// values; whatever they hold beforehand is the default.
class OptionSet {
 public:
  explicit OptionSet(std::string command) : command_(std::move(command)) {}

  void addBool(const std::string& name, bool* target) { options_[name] = target; }
  void addInt(const std::string& name, int* target) { options_[name] = target; }
  void addInt(const std::string& name, std::int64_t* target) { options_[name] = target; }
  void addFloat(const std::string& name, double* target) { options_[name] = target; }
  void addText(const std::string& name, std::string* target) { options_[name] = target; }
  void addList(const std::string& name, StrList* target) { options_[name] = target; }

  [[nodiscard]] const std::string& command() const { return command_; }

  using Target = std::variant<bool*, int*, std::int64_t*, double*, std::string*, StrList*>;
  [[nodiscard]] const Target* find(std::string_view name) const;

 private:
  std::string command_;
  std::map<std::string, Target, std::less<>> options_;
};

// Parses the options into their targets and returns the positional arguments
// in the order given.
[[nodiscard]] Result<std::vector<std::string>> parseFlags(const OptionSet& options, const std::vector<std::string>& args);

// Reports an option or usage problem: the error line (unless err is absent or
// a help request), then the hint where help is found. Returns exit code 2.
int usageError(UI& ui, std::string_view command, const Error* err);
inline int usageError(UI& ui, std::string_view command, const Error& err) { return usageError(ui, command, &err); }

}  // namespace kv
