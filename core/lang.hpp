// The language setting. Every bilingual text is chosen by reading it at the
// moment the text is produced. There is the process's language, atomic so
// any thread may read or write it, and a thread's own language set for a
// scope (ThreadLang) that takes its place on that thread: a listening peer
// serves each caller in the caller's language while its own screen lines
// and its other callers keep theirs.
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
// The language of this thread: its own while a ThreadLang holds one, else the process's.
[[nodiscard]] std::string_view currentLang();
[[nodiscard]] bool isEnglish();

// Gives the calling thread a language of its own until the scope ends, and
// then puts back the one it had. Only "de" and "en" are taken; any other
// value leaves the thread's language as it is.
class ThreadLang {
 public:
  explicit ThreadLang(std::string_view value);
  // For the scope the thread follows the process's language again: lines a
  // session's thread writes on the screen of its own process.
  [[nodiscard]] static ThreadLang ofProcess();
  ~ThreadLang();
  ThreadLang(const ThreadLang&) = delete;
  ThreadLang& operator=(const ThreadLang&) = delete;

 private:
  struct FollowProcess {};
  explicit ThreadLang(FollowProcess);
  unsigned char previous_;
};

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
