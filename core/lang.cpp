#include "core/lang.hpp"

#include <atomic>
#include <cstdint>

namespace kv {
namespace {

enum class LangValue : std::uint8_t { Unset, German, English };
std::atomic<LangValue> gLang{LangValue::Unset};

}  // namespace

void setLang(std::string_view value) {
  LangValue v = LangValue::Unset;
  if (value == "en") v = LangValue::English;
  else if (value == "de") v = LangValue::German;
  gLang.store(v, std::memory_order_relaxed);
}

bool adoptLang(std::string_view value) {
  if (value != "de" && value != "en") return false;
  setLang(value);
  return true;
}

std::string_view currentLang() {
  switch (gLang.load(std::memory_order_relaxed)) {
    case LangValue::Unset: return "";
    case LangValue::German: return "de";
    case LangValue::English: return "en";
  }
  return "";
}

bool isEnglish() { return gLang.load(std::memory_order_relaxed) == LangValue::English; }

}  // namespace kv
