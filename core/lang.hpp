// The process-wide language setting. Every bilingual text is chosen by reading
// it at the moment the text is produced; it is atomic so any thread may read
// or write it.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace kv {

// Only "en" selects English; "de", empty and anything else select German.
// The stored value is kept as given ("", "de" or "en") because the Hello
// record carries it and omits it when empty.
void setLang(std::string_view value);
// Takes the value only when it is exactly "de" or "en"; returns whether it did.
bool adoptLang(std::string_view value);
[[nodiscard]] std::string_view currentLang();
[[nodiscard]] bool isEnglish();

// Picks the text for the current language.
[[nodiscard]] inline std::string_view tr(std::string_view de, std::string_view en) {
  return isEnglish() ? en : de;
}

// Picks and formats; the result keeps the language of this moment.
template <class... Args>
[[nodiscard]] std::string trf(std::string_view de, std::string_view en, Args&&... args) {
  return fmt::format(fmt::runtime(tr(de, en)), std::forward<Args>(args)...);
}

}  // namespace kv
