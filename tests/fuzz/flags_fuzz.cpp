// The option parser. Input: command-line arguments separated by zero bytes,
// parsed against options of every kind. What must hold:
// - parsing succeeds, or fails with its usage error or the help request;
// - the positional arguments are arguments of the input, in their order;
// - writing every parsed value back as "--name=value", then "--" and the
//   positional arguments, parses to the same values and arguments.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "core/lang.hpp"
#include "fuzz/fuzz.hpp"

namespace {

using namespace kv;
using namespace kv::fuzz;

// The options write into these members through the pointers handed to options(), so a Values must
// stay in place while its set is parsed. Whatever the arguments do not mention keeps the starting
// value given here.
struct Values {
  bool verbose = false;
  bool force = true;
  int count = 5;
  std::int64_t size = -1;
  double rate = 0.5;
  std::string name = "default";
  StrList excludes;
  StrList extra;

  OptionSet options() {
    OptionSet set("fuzz");
    set.addBool("v", &verbose);
    set.addBool("force", &force);
    set.addInt("n", &count);
    set.addInt("size", &size);
    set.addFloat("rate", &rate);
    set.addText("name", &name);
    set.addList("exclude", &excludes);
    set.addList("x", &extra);
    return set;
  }

  // Writes out the scalars even when they still hold their defaults, so the second parse is told
  // each value. Spellings are mixed on purpose of coverage: one or two dashes, true/false for v
  // and 1/0 for force.
  std::vector<std::string> asArguments() const {
    char buf[64];
    // to_chars writes no terminating zero, so the returned pointer marks the end. For a double it
    // picks the shortest text that reads back to the same value, which the exact comparison later
    // relies on.
    auto number = [&](auto value) { return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr); };
    std::vector<std::string> args = {std::string("--v=") + (verbose ? "true" : "false"),
                                     std::string("-force=") + (force ? "1" : "0"),
                                     "--n=" + number(count),
                                     "-size=" + number(size),
                                     "--rate=" + number(rate),
                                     "--name=" + name};
    for (const auto& item : excludes) args.push_back("--exclude=" + item);
    for (const auto& item : extra) args.push_back("-x=" + item);
    return args;
  }

  bool operator==(const Values& other) const {
    // NaN is unequal even to itself, so without the second half a parsed NaN rate would count as a
    // changed value.
    bool sameRate = rate == other.rate || (std::isnan(rate) && std::isnan(other.rate));
    return verbose == other.verbose && force == other.force && count == other.count && size == other.size &&
           sameRate && name == other.name && excludes == other.excludes && extra == other.extra;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  setLang("");
  std::vector<std::string> args;
  // Adjacent zero bytes give an empty argument: "a", zero, zero, "b" becomes "a", "", "b".
  for (auto piece : split(std::string_view(reinterpret_cast<const char*>(data), size), '\0')) args.emplace_back(piece);

  startMeter();
  Values first;
  auto positional = parseFlags(first.options(), args);
  if (!positional) {
    const Error& err = positional.error();
    require(err.is(errHelpRequested) || err.kind() == ErrorKind::Plain, "parsing failed with an unexpected kind");
    return 0;
  }
  // Walks both lists once. Stepping past each match means a repeated positional argument needs its
  // own occurrence in the input.
  std::size_t at = 0;
  for (const auto& argument : *positional) {
    while (at < args.size() && args[at] != argument) ++at;
    require(at < args.size(), "a positional argument that was not given, or out of order");
    ++at;
  }

  std::vector<std::string> again = first.asArguments();
  // Without the separator, a positional argument starting with a dash could be taken for an
  // option.
  again.push_back("--");
  again.insert(again.end(), positional->begin(), positional->end());
  Values second;
  second.excludes.clear();
  auto positionalAgain = parseFlags(second.options(), again);
  require(positionalAgain.has_value(), "the parsed values written back do not parse");
  require(second == first, "the parsed values written back parse to other values");
  require(*positionalAgain == *positional, "the positional arguments written back parse otherwise");
  // The meter spans both parses: 100 input bytes allow 1,048,576 + 25,600 bytes.
  requireBoundedMemory(size, kFixedAllowance + kBytesPerInputByte * size, "parsing options");
  return 0;
}
