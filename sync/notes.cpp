/*
 * Shortens notes and admits them against a lifetime count and a byte budget that frameDone()
 * renews, tallying refusals for summary().
 */
#include "sync/notes.hpp"

#include "core/lang.hpp"

namespace kv {

void cutNote(std::string& text) {
  if (text.size() <= kMaxNoteBytes) return;
  constexpr std::string_view kEllipsis = "…";
  // Leaves room for the three-byte mark: from 4093 the cut steps back over UTF-8 continuation
  // bytes, so no character is split.
  std::size_t cut = kMaxNoteBytes - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kEllipsis;
}

bool NoteLimit::admit(std::string& text) {
  cutNote(text);
  if (kept_ >= kMaxNotes || frameBytes_ + text.size() > kMaxNoteFrameBytes) {
    ++omitted_;
    return false;
  }
  ++kept_;
  frameBytes_ += text.size();
  return true;
}

std::optional<LogItem> NoteLimit::summary() {
  if (omitted_ == 0) return std::nullopt;
  LogItem item{"w", trf("… und {} weitere Meldungen", "… and {} more notes", omitted_)};
  // Zeroed so a repeated call returns nothing unless more notes were refused.
  omitted_ = 0;
  return item;
}

}  // namespace kv
