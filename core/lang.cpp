/*
 * Keeps one language value for the process and one for each thread; a thread's value, when set,
 * wins. The readers go through effective(), so ThreadLang need only swap tLang and put it back.
 * Text that parse() does not know becomes Unset, for which isEnglish() is false.
 */
#include "core/lang.hpp"

#include <atomic>
#include <cstdint>

namespace kv {
namespace {

enum class LangValue : std::uint8_t { Unset, German, English };
std::atomic<LangValue> gLang{LangValue::Unset};
// Unset: the thread follows the process.
thread_local LangValue tLang = LangValue::Unset;

LangValue parse(std::string_view value) {
  if (value == "en") return LangValue::English;
  if (value == "de") return LangValue::German;
  return LangValue::Unset;
}

LangValue effective() {
  // Relaxed order suffices: the value stands alone and publishes no other data.
  return tLang != LangValue::Unset ? tLang : gLang.load(std::memory_order_relaxed);
}

}  // namespace

void setLang(std::string_view value) { gLang.store(parse(value), std::memory_order_relaxed); }

bool adoptLang(std::string_view value) {
  if (value != "de" && value != "en") return false;
  setLang(value);
  return true;
}

std::string_view currentLang() {
  switch (effective()) {
    case LangValue::Unset: return "";
    case LangValue::German: return "de";
    case LangValue::English: return "en";
  }
  return "";
}

bool isEnglish() { return effective() == LangValue::English; }

// previous_ is saved even when the value is not taken, so the destructor restores without a
// condition and nested scopes unwind correctly.
ThreadLang::ThreadLang(std::string_view value) : previous_(static_cast<unsigned char>(tLang)) {
  if (LangValue own = parse(value); own != LangValue::Unset) tLang = own;
}

ThreadLang::ThreadLang(FollowProcess) : previous_(static_cast<unsigned char>(tLang)) { tLang = LangValue::Unset; }

ThreadLang ThreadLang::ofProcess() { return ThreadLang(FollowProcess{}); }

ThreadLang::~ThreadLang() { tLang = static_cast<LangValue>(previous_); }

}  // namespace kv
