// Bounds on the notes for the operator that one conversation produces or
// receives. Names and paths from a hostile peer (or a hostile tree) end up in
// notes; without a bound, one batch of odd entries under a deep folder could
// fill memory, overflow a frame and flood the run log. A side keeps at most
// kMaxNotes notes, each cut to kMaxNoteBytes, and at most kMaxNoteFrameBytes
// of them go out with one frame; the rest are counted, and the conversation
// ends with one note saying how many were left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync/records.hpp"

namespace kv {

inline constexpr std::size_t kMaxNotes = 10000;
inline constexpr std::size_t kMaxNoteBytes = 4096;
inline constexpr std::size_t kMaxNoteFrameBytes = 4 * 1024 * 1024;

// Cuts a note to kMaxNoteBytes, at a character boundary, marking the cut with "…".
void cutNote(std::string& text);

// Not shared between threads; whoever uses it from several says which lock guards it.
class NoteLimit {
 public:
  // Whether the note is to be kept; cuts it first. A note that is not kept is counted.
  [[nodiscard]] bool admit(std::string& text);
  // The notes kept so far went out with a frame (or were handed on).
  void frameDone() { frameBytes_ = 0; }
  // "… und N weitere Meldungen" once notes were left out, then never again.
  [[nodiscard]] std::optional<LogItem> summary();

 private:
  std::size_t kept_ = 0;
  std::size_t frameBytes_ = 0;
  std::int64_t omitted_ = 0;
};

}  // namespace kv
