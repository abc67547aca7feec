// Words of SQL as the judge compares them: ASCII letters in either case,
// tokens by kind. Shared by the judge's files, nothing else.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "db/sql_lexer.hpp"

namespace kv::sql {

// Works on the byte value alone, so the locale plays no part and bytes of multi-byte characters
// pass through unchanged.
inline char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds only `text`; `upperWord` must already be in capitals. "Select" matches "SELECT", but
// nothing matches "select", since a folded letter never equals a small one.
inline bool sameWord(std::string_view text, std::string_view upperWord) {
  if (text.size() != upperWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (upperAscii(text[i]) != upperWord[i]) return false;
  return true;
}

// The words must be in capitals, as for sameWord; an empty list gives false.
inline bool oneOf(std::string_view text, std::initializer_list<std::string_view> upperWords) {
  for (auto word : upperWords)
    if (sameWord(text, word)) return true;
  return false;
}

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

inline bool isWordToken(const SqlToken& token) { return token.kind == SqlToken::Kind::Word; }
// The kind is tested first, so a `punct` value in a token of another kind never counts.
inline bool isPunctToken(const SqlToken& token, char punct) {
  return token.kind == SqlToken::Kind::Punct && token.punct == punct;
}
// Quoted kinds count as names here, single quotes included, so a caller that must tell a string
// from a name needs a check of its own.
inline bool isNameKind(SqlToken::Kind kind) {
  return kind == SqlToken::Kind::Word || kind == SqlToken::Kind::BackQuoted || kind == SqlToken::Kind::DoubleQuoted ||
         kind == SqlToken::Kind::SingleQuoted;
}
inline bool isNameToken(const SqlToken& token) { return isNameKind(token.kind); }

}  // namespace kv::sql
