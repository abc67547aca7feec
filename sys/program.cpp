#include "sys/program.hpp"

namespace kv {

namespace {

// The path this process was started by; set once at the start before any
// other thread exists.
std::string& startPathStorage() {
  static std::string path;
  return path;
}

}  // namespace

void setStartPath(std::string_view argv0) { startPathStorage() = std::string(argv0); }

const std::string& startPath() { return startPathStorage(); }

std::string progNameFrom(std::string_view argv0, NameRules rules) {
  std::size_t cut = argv0.find_last_of(rules == NameRules::Windows ? std::string_view("/\\") : std::string_view("/"));
  std::string_view base = cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1);
  if (rules == NameRules::Windows && cut == std::string_view::npos && base.size() >= 2 && base[1] == ':') {
    base.remove_prefix(2);  // "C:kovanta.exe"
  }
  if (base.empty() || base == "." || base.ends_with(".test")) return "kovanta";
  return std::string(base);
}

std::string progName() {
#ifdef _WIN32
  return progNameFrom(startPathStorage(), NameRules::Windows);
#else
  return progNameFrom(startPathStorage(), NameRules::Unix);
#endif
}

}  // namespace kv
