// Names across systems. The whole input, and each piece of it between
// slashes (a folder's names in listing order), is a name as a Linux folder
// or a peer's wire may hold it. What must hold:
// - wire names survive the round trip; what localName accepts is a name the
//   system can hold (never empty, ".", "..", a slash or a zero byte; on
//   Windows valid UTF-8 without control or refused characters);
// - winSafeName gives a name Windows stores unchanged: nothing refused, no
//   trailing dot or blank, no device name, at most 240 code points, and
//   adjusting it again changes nothing;
// - uniqueWinName gives every name of a folder a different lower-case form;
// - a partial file's name is itself a valid name of at most 255 bytes;
// - lower-casing twice is lower-casing once; quoted names are printable.
#include <set>
#include <string>
#include <string_view>

#include "core/lang.hpp"
#include "core/utf8.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/records_check.hpp"
#include "sync/names.hpp"

namespace {

using namespace kv;
using namespace kv::fuzz;

std::size_t codePoints(std::string_view valid) {
  std::size_t n = 0;
  for (unsigned char c : valid) n += (c & 0xc0) != 0x80;
  return n;
}

std::size_t utf16Units(std::string_view valid) {
  std::size_t n = 0;
  for (unsigned char c : valid) n += (c & 0xc0) != 0x80 ? (c >= 0xf0 ? 2 : 1) : 0;
  return n;
}

bool holdsOn(std::string_view name, PathSystem system) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos)
    return false;
  if (system == PathSystem::Posix) return true;
  if (!validUtf8(name)) return false;
  for (unsigned char c : name)
    if (c < 32 || std::string_view("\\:<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
  return true;
}

bool deviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// Windows keeps the name exactly as given; `maxCodePoints` leaves room for
// the "~2" of a numbered name.
void requireStorableOnWindows(std::string_view name, std::size_t maxCodePoints, std::string_view what) {
  require(holdsOn(name, PathSystem::Windows), std::string(what) + " cannot be held on Windows");
  require(!name.ends_with('.') && !name.ends_with(' '), std::string(what) + " ends in a dot or blank");
  require(!deviceName(name), std::string(what) + " is a device name");
  require(codePoints(name) <= maxCodePoints, std::string(what) + " is too long");
}

void checkName(std::string_view name) {
  std::string problem = checkWireName(name);
  if (!problem.empty()) failed(problem);
  for (auto system : {PathSystem::Posix, PathSystem::Windows}) {
    if (auto local = localName(name, system)) require(holdsOn(*local, system), "localName accepted a name the system cannot hold");
  }

  std::string safe = winSafeName(name);
  requireStorableOnWindows(safe, 240, "winSafeName's result");
  require(winSafeName(safe) == safe, "winSafeName changes its own result");
  // Windows counts in UTF-16 units, at most 255; a name that Linux can hold has at most 255 bytes.
  if (name.size() <= 255) require(utf16Units(safe) <= 255, "winSafeName's result is too long for Windows");

  if (holdsOn(name, PathSystem::Posix)) {
    std::string partial = tmpName(name);
    require(holdsOn(partial, PathSystem::Posix) && partial.size() <= 255, "the partial file's name is not a valid name");
    require(partial != name, "the partial file has the name of the file");
    if (holdsOn(name, PathSystem::Windows)) require(holdsOn(partial, PathSystem::Windows), "the partial file's name cannot be held on Windows");
  }

  std::string lower = lowerName(name);
  require(lowerName(lower) == lower, "lower-casing a lower-case name changes it");

  std::string quoted = quoteName(name);
  require(validUtf8(quoted) && quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
          "a quoted name is not a quoted UTF-8 text");
  for (unsigned char c : quoted) require(c >= 32 && c != 127, "a quoted name holds a control character");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  setLang("");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  startMeter();
  checkName(input);
  UsedNames used;
  std::set<std::string> given;  // lower-case forms
  for (std::string_view name : split(input, '/')) {
    checkName(name);
    std::string unique = uniqueWinName(name, used);
    if (given.empty()) require(unique == winSafeName(name), "the first name of a folder was numbered");
    requireStorableOnWindows(unique, 240 + 21, "uniqueWinName's result");
    require(given.insert(lowerName(unique)).second, "uniqueWinName gave two names the same lower-case form");
  }
  requireBoundedMemory(size, kFixedAllowance + kBytesPerInputByte * size, "handling names");
  return 0;
}
