// SET, one assignment at a time: the SQL mode and the client's character
// set decide how the server reads what follows, and user variables carry
// them from one statement to another.
#include "db/dump_judge.hpp"

#include <algorithm>

#include "db/sql_words.hpp"

namespace kv {

using namespace sql;

namespace {

// Character sets in which every byte below 0x80 stands for itself, so that
// quotes and backslashes mean the same to the server as they do here.
bool asciiSafeCharset(std::string_view name) {
  // Sets missing here, such as gbk, big5 and sjis, can carry 0x5C as the second byte of a
  // character, so a backslash found by bytes might not be one for the server.
  static constexpr std::string_view kSafe[] = {
      "utf8",    "utf8mb3", "utf8mb4", "latin1",   "latin2",  "latin5",   "latin7", "ascii", "binary",
      "cp1250",  "cp1251",  "cp1256",  "cp1257",   "cp850",   "cp852",    "cp866",  "dec8",  "greek",
      "hebrew",  "hp8",     "keybcs2", "koi8r",    "koi8u",   "macce",    "macroman", "swe7", "armscii8",
      "geostd8", "tis620",  "euckr",   "ujis",     "eucjpms", "gb2312"};
  std::string lowered = lower(name);
  return std::find(std::begin(kSafe), std::end(kSafe), lowered) != std::end(kSafe);
}

}  // namespace

// Finds or adds. Names are stored lowered, so @Old and @old share one entry. Once kVariables
// entries exist, a new name gets null and finishAssignment drops its value; reading it later gives
// unknown, never a stale answer.
DumpJudge::Variable* DumpJudge::variable(std::string_view name) {
  std::string lowered = lower(name);
  for (auto& v : variables_)
    if (v.name == lowered) return &v;
  if (variables_.size() == kVariables) return nullptr;
  variables_.push_back(Variable{std::move(lowered), Mode{}, Tri::Unknown});
  return &variables_.back();
}

// Adds nothing: reading a variable that was never recorded gives null, which modeOf and charsetOf
// turn into unknown.
const DumpJudge::Variable* DumpJudge::variable(std::string_view name) const {
  std::string lowered = lower(name);
  for (const auto& v : variables_)
    if (v.name == lowered) return &v;
  return nullptr;
}

void DumpJudge::setToken(const SqlToken& token) {
  const bool word = isWordToken(token);
  switch (setPart_) {
    case SetPart::Target: {
      // The count of @ signs tells the target's kind: none for a plain name, one for a user
      // variable, two for a system variable.
      if (isPunctToken(token, '@')) {
        if (++setAts_ > 2) return refuse();
        return;
      }
      if (setAts_ == 0 && word) {
        // These words start statements of their own only directly after SET, hence the test of
        // setFirst_, which the comma after an assignment clears.
        if (setFirst_ && oneOf(token.text, {"PASSWORD", "ROLE", "DEFAULT", "STATEMENT"})) return refuse();
        if (setFirst_ && sameWord(token.text, "TRANSACTION")) {
          phase_ = Phase::Quiet;
          lexer_.setDetail(SqlStreamLexer::Detail::WordsAndSemicolons);
          return;
        }
        // CHARACTER was the previous word, so only SET may follow. This comes before the other
        // word tests so that no other word can pass as a target.
        if (setCharsetTarget_) {
          if (!sameWord(token.text, "SET")) return refuse();
          setCharsetTarget_ = false;
          setPart_ = SetPart::Charset;
          return;
        }
        if (sameWord(token.text, "NAMES") || sameWord(token.text, "CHARSET")) {
          setPart_ = SetPart::Charset;
          return;
        }
        if (sameWord(token.text, "CHARACTER")) {
          setCharsetTarget_ = true;
          return;
        }
        if (oneOf(token.text, {"GLOBAL", "PERSIST", "PERSIST_ONLY", "PASSWORD"})) return refuse();
        // The scope word changes no state; the next word is then read as the name, as in SET
        // SESSION sql_mode = ...
        if (oneOf(token.text, {"SESSION", "LOCAL"})) return;
        setTarget_ = lower(token.text);
        setUserTarget_ = false;
        setPart_ = SetPart::AfterTarget;
        return;
      }
      if (setAts_ == 2 && word) {
        // After @@session a dot must come before the name. For @@session.sql_mode, SESSION sets
        // setScopeNext_, the dot clears it and sql_mode becomes the target.
        if (setScopeNext_) return refuse();
        if (oneOf(token.text, {"GLOBAL", "PERSIST", "PERSIST_ONLY"})) return refuse();
        if (oneOf(token.text, {"SESSION", "LOCAL"})) {
          setScopeNext_ = true;
          return;
        }
        setTarget_ = lower(token.text);
        setUserTarget_ = false;
        setPart_ = SetPart::AfterTarget;
        return;
      }
      if (setAts_ == 2 && setScopeNext_ && isPunctToken(token, '.')) {
        setScopeNext_ = false;
        return;
      }
      if (setAts_ == 1 && isNameToken(token) && !token.cut) {
        setTarget_ = lower(token.text);
        setUserTarget_ = true;
        setPart_ = SetPart::AfterTarget;
        return;
      }
      return refuse();
    }
    case SetPart::AfterTarget:
      // The assignment sign := arrives as two tokens; the colon is passed over and the equals sign
      // starts the value.
      if (isPunctToken(token, ':')) return;
      if (!isPunctToken(token, '=')) return refuse();
      setPart_ = SetPart::Value;
      headCount_ = 0;
      headText_.clear();
      setValueLong_ = false;
      setDepth_ = 0;
      return;
    case SetPart::Value:
      // A call or an assignment inside a value may change any variable.
      if (isPunctToken(token, '(') || isPunctToken(token, ':')) runsCode_ = true;
      // Only a comma outside parentheses ends an assignment. In CONCAT(@@sql_mode, ',ANSI') the
      // depth is 1 at the comma, so the value goes on.
      if (isPunctToken(token, '(')) ++setDepth_;
      if (isPunctToken(token, ')')) --setDepth_;
      if (setDepth_ == 0 && isPunctToken(token, ',')) {
        // Must run before the state is reset for the next target, as it reads setTarget_ and the
        // stored head tokens. A statement's last value has no comma after it and is not finished
        // here.
        finishAssignment();
        setPart_ = SetPart::Target;
        setFirst_ = false;
        setAts_ = 0;
        setScopeNext_ = false;
        return;
      }
      // Only short values are understood; longer ones count as unknown.
      if (headCount_ < 6) storeHeadToken(token);
      else setValueLong_ = true;
      return;
    case SetPart::Charset: {
      // Stricter than charsetOf: SET NAMES DEFAULT is refused, because DEFAULT is not in the list,
      // while character_set_client = DEFAULT only becomes unknown.
      if (!isNameToken(token) || token.cut || !asciiSafeCharset(token.text)) return refuse();
      pendingCharset_ = Tri::Yes;
      setPart_ = SetPart::AfterCharset;
      return;
    }
    case SetPart::AfterCharset:
      if (word && sameWord(token.text, "COLLATE")) {
        setPart_ = SetPart::Skip;
        return;
      }
      if (isPunctToken(token, ',')) {
        setPart_ = SetPart::Target;
        setFirst_ = false;
        setAts_ = 0;
        return;
      }
      return refuse();
    // Swallows exactly one token, the collation's name, then expects a comma again or another
    // COLLATE.
    case SetPart::Skip:
      setPart_ = SetPart::AfterCharset;
      return;
  }
}

// Reads a value as an SQL mode. A dump's SET @OLD_SQL_MODE=@@SQL_MODE stores mode_ under the
// variable, and a later SET SQL_MODE=@OLD_SQL_MODE gets it back here. Whatever is not recognised
// yields unknown, not a guess.
DumpJudge::Mode DumpJudge::modeOf(std::size_t first, std::size_t count) const {
  Mode unknown;
  auto tokenText = [&](std::size_t i) { return std::string_view(headText_).substr(head_[i].offset, head_[i].length); };
  auto punct = [&](std::size_t i, char c) { return head_[i].kind == SqlToken::Kind::Punct && head_[i].punct == c; };
  const SqlToken::Kind kind = head_[first].kind;
  if (count == 1 && (kind == SqlToken::Kind::SingleQuoted || kind == SqlToken::Kind::DoubleQuoted)) {
    if (head_[first].cut) return unknown;
    // A literal list replaces the whole mode, so both flags start at No:
    // 'NO_AUTO_VALUE_ON_ZERO,ANSI_QUOTES' ends with ansiQuotes Yes and noBackslashEscapes No.
    Mode mode{Tri::No, Tri::No};
    std::string_view list = tokenText(first);
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      // The server also takes the mode as a number whose bits are not decoded here, so an item of
      // digits alone makes the whole result unknown.
      if (!item.empty() && item.find_first_not_of("0123456789") == std::string_view::npos) return unknown;
      if (sameWord(item, "NO_BACKSLASH_ESCAPES")) mode.noBackslashEscapes = Tri::Yes;
      // The names besides ANSI_QUOTES are combination modes that switch it on as well.
      if (oneOf(item, {"ANSI_QUOTES", "ANSI", "ORACLE", "POSTGRESQL", "DB2", "MSSQL", "MAXDB"}))
        mode.ansiQuotes = Tri::Yes;
    }
    return mode;
  }
  // @@sql_mode, @@session.sql_mode: the mode as it stands.
  if (sessionVariable(first, count, "SQL_MODE")) return pendingMode_ ? unknown : mode_;
  // Once runsCode_ is set, a recorded value may no longer be the variable's real one, so it is not
  // used.
  if (count == 2 && punct(first, '@') && isNameKind(head_[first + 1].kind) && !runsCode_) {
    const Variable* v = variable(tokenText(first + 1));
    return v ? v->mode : unknown;
  }
  return unknown;
}

bool DumpJudge::sessionVariable(std::size_t first, std::size_t count, std::string_view upperName) const {
  auto tokenText = [&](std::size_t i) { return std::string_view(headText_).substr(head_[i].offset, head_[i].length); };
  auto punct = [&](std::size_t i, char c) { return head_[i].kind == SqlToken::Kind::Punct && head_[i].punct == c; };
  auto word = [&](std::size_t i, std::string_view upper) {
    return head_[i].kind == SqlToken::Kind::Word && sameWord(tokenText(i), upper);
  };
  // Accepts @@name (three tokens) or @@session.name and @@local.name (five). Checking the count
  // first keeps the indexes below within the range; @@global.name has five tokens but fails the
  // scope test.
  if (count != 3 && count != 5) return false;
  if (!punct(first, '@') || !punct(first + 1, '@') || !word(first + count - 1, upperName)) return false;
  return count == 3 || ((word(first + 2, "SESSION") || word(first + 2, "LOCAL")) && punct(first + 3, '.'));
}

Tri DumpJudge::charsetOf(std::size_t first, std::size_t count) const {
  auto tokenText = [&](std::size_t i) { return std::string_view(headText_).substr(head_[i].offset, head_[i].length); };
  auto punct = [&](std::size_t i, char c) { return head_[i].kind == SqlToken::Kind::Punct && head_[i].punct == c; };
  if (count == 1 && isNameKind(head_[first].kind) && !head_[first].cut) {
    // The bare word stands for a server setting not known here; a quoted 'DEFAULT' is looked up as
    // a name and gives No.
    if (head_[first].kind == SqlToken::Kind::Word && sameWord(tokenText(first), "DEFAULT")) return Tri::Unknown;
    return asciiSafeCharset(tokenText(first)) ? Tri::Yes : Tri::No;
  }
  // An earlier assignment in the same statement may already have changed the character set, so
  // charset_ is not relied on then.
  if (sessionVariable(first, count, "CHARACTER_SET_CLIENT")) return pendingCharset_ ? Tri::Unknown : charset_;
  if (count == 2 && punct(first, '@') && isNameKind(head_[first + 1].kind) && !runsCode_) {
    const Variable* v = variable(tokenText(first + 1));
    return v ? v->safeCharset : Tri::Unknown;
  }
  return Tri::Unknown;
}

void DumpJudge::finishAssignment() {
  const std::size_t count = headCount_;
  const bool understood = count >= 1 && !setValueLong_;
  // The value is read both ways because a user variable's later use is not known yet.
  // @x='ANSI_QUOTES' stores a usable mode and charset No, which matters only if @x is later
  // assigned to character_set_client.
  Mode mode = understood ? modeOf(0, count) : Mode{};
  Tri charset = understood ? charsetOf(0, count) : Tri::Unknown;
  if (setUserTarget_) {
    if (Variable* v = variable(setTarget_)) {
      v->mode = mode;
      v->safeCharset = charset;
    }
  } else if (setTarget_ == "sql_mode") {
    // Kept apart from mode_, so that a later @@sql_mode in this statement is seen as uncertain.
    // Targets matching none of these branches leave the tracked state alone.
    pendingMode_ = mode;
  } else if (setTarget_ == "character_set_client") {
    // Only a definite No is refused; an unknown character set is recorded as such.
    if (charset == Tri::No) return refuse();
    pendingCharset_ = charset;
  }
  headCount_ = 0;
  headText_.clear();
}

}  // namespace kv
