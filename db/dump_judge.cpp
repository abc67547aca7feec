#include "db/dump_judge.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/lang.hpp"
#include "core/utf8.hpp"
#include "db/db.hpp"

namespace kv {

namespace {

// Room for the texts of a head's tokens; names are at most 64 characters.
constexpr std::size_t kHeadText = 16 * 1024;
constexpr std::size_t kVariables = 64;

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameWord(std::string_view text, std::string_view upperWord) {
  if (text.size() != upperWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (upperAscii(text[i]) != upperWord[i]) return false;
  return true;
}

bool oneOf(std::string_view text, std::initializer_list<std::string_view> upperWords) {
  for (auto word : upperWords)
    if (sameWord(text, word)) return true;
  return false;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

bool isWordToken(const SqlToken& token) { return token.kind == SqlToken::Kind::Word; }
bool isPunctToken(const SqlToken& token, char punct) {
  return token.kind == SqlToken::Kind::Punct && token.punct == punct;
}
bool isNameKind(SqlToken::Kind kind) {
  return kind == SqlToken::Kind::Word || kind == SqlToken::Kind::BackQuoted || kind == SqlToken::Kind::DoubleQuoted ||
         kind == SqlToken::Kind::SingleQuoted;
}
bool isNameToken(const SqlToken& token) { return isNameKind(token.kind); }

// Words that only a statement a dump never holds, or one hidden in a stored
// program, would bring: account changes and reading or writing the server's
// files.
bool alarmWord(std::string_view word) {
  return oneOf(word, {"GRANT", "REVOKE", "LOAD_FILE", "OUTFILE", "DUMPFILE"});
}

// Character sets in which every byte below 0x80 stands for itself, so that
// quotes and backslashes mean the same to the server as they do here.
bool asciiSafeCharset(std::string_view name) {
  static constexpr std::string_view kSafe[] = {
      "utf8",    "utf8mb3", "utf8mb4", "latin1",   "latin2",  "latin5",   "latin7", "ascii", "binary",
      "cp1250",  "cp1251",  "cp1256",  "cp1257",   "cp850",   "cp852",    "cp866",  "dec8",  "greek",
      "hebrew",  "hp8",     "keybcs2", "koi8r",    "koi8u",   "macce",    "macroman", "swe7", "armscii8",
      "geostd8", "tis620",  "euckr",   "ujis",     "eucjpms", "gb2312"};
  std::string lowered = lower(name);
  return std::find(std::begin(kSafe), std::end(kSafe), lowered) != std::end(kSafe);
}

std::string_view unclearReason(Unclear why) {
  switch (why) {
    case Unclear::ZeroByte: return tr("Nullbyte", "zero byte");
    case Unclear::LongLine: return tr("Zeile länger als 512 MiB", "line longer than 512 MiB");
    case Unclear::BacktickBackslash: return tr("Backslash vor einem Backtick", "backslash before a backtick");
    case Unclear::BackslashMode:
      return tr("Backslash in einem Text bei unbekanntem SQL-Modus", "backslash in a string while the SQL mode is unknown");
    case Unclear::CommentMarks:
      return tr("Kommentarzeichen, die Client und Server verschieden lesen",
                "comment marks that client and server read differently");
    case Unclear::OptimizerHint: return tr("Optimizer-Hinweis", "optimizer hint");
    case Unclear::NestedComment: return tr("Kommentar in einem Versionskommentar", "comment inside a versioned comment");
    case Unclear::SkippedCommentQuote:
      return tr("Kommentarzeichen in einem Text in einem Versionskommentar",
                "comment marks in a string inside a versioned comment");
    case Unclear::VersionMark:
      return tr("Versionskommentar, den der Server so oder so lesen kann",
                "versioned comment the server may read either way");
    case Unclear::DelimiterInComment:
      return tr("Anweisungsende in einem Versionskommentar", "statement end inside a versioned comment");
    case Unclear::DelimiterCommand: return tr("ungewöhnlicher DELIMITER-Befehl", "unusual DELIMITER command");
  }
  return {};
}

// The start of a statement as a line of readable text. A character cut at
// the end (by the excerpt's size or the end of the bytes at hand) is left out.
std::string showExcerpt(std::string_view raw, bool cut) {
  for (std::size_t back = 1; back <= 4 && back <= raw.size(); ++back) {
    const auto c = static_cast<unsigned char>(raw[raw.size() - back]);
    if ((c & 0xc0) == 0x80) continue;
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (length > back) raw.remove_suffix(back);
    break;
  }
  std::string text = repairUtf8(raw);
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  if (cut) out += " …";
  return out;
}

}  // namespace

DumpJudge::DumpJudge(std::vector<std::string> databases, ServerDialect dialect)
    : lexer_(*this, dialect), allowed_(std::move(databases)), pinned_(!allowed_.empty()) {
  headText_.reserve(kHeadText);
  variables_.reserve(kVariables);
  endToken_.kind = SqlToken::Kind::Punct;
  endToken_.punct = 0;
}

Status DumpJudge::feed(std::string_view bytes) {
  if (!refusal_) lexer_.feed(bytes);
  return verdict();
}

Status DumpJudge::finish() {
  if (!refusal_) lexer_.finish();
  return verdict();
}

Status DumpJudge::verdict() {
  if (!refusal_) return {};
  // Built once the lexer has added what follows on the refused line.
  if (!error_) {
    std::string_view raw = lexer_.excerpt();
    const bool cut = raw.size() >= SqlStreamLexer::kExcerpt;
    std::string shown = showExcerpt(raw, cut);
    if (refusal_->unclear) {
      error_ = Error::plain(trf("Der Datenbank-Dump enthält eine Stelle, die sich nicht sicher prüfen lässt ({}): {}",
                                "The database dump contains a passage that cannot be checked safely ({}): {}",
                                unclearReason(refusal_->why), shown));
    } else {
      if (cut && !refusal_->what.empty()) shown += " " + repairUtf8(refusal_->what);
      error_ = Error::plain(std::string(tr("Der Datenbank-Dump enthält eine nicht erlaubte Anweisung: ",
                                           "The database dump contains a statement that is not allowed: ")) +
                            shown);
    }
  }
  return fail(*error_);
}

void DumpJudge::refuse(std::string_view what) {
  if (refusal_) return;
  refusal_ = Refusal{false, Unclear::ZeroByte, std::string(what)};
  lexer_.stop();
}

void DumpJudge::unclear(Unclear why) {
  if (refusal_) return;
  refusal_ = Refusal{true, why, {}};
  lexer_.stop();
}

void DumpJudge::clientCommand() { refuse(); }

void DumpJudge::token(const SqlToken& token) {
  if (refusal_) return;
  if (isWordToken(token) && alarmWord(token.text)) return refuse(token.text);
  dispatch(token);
}

void DumpJudge::dispatch(const SqlToken& token) {
  switch (phase_) {
    case Phase::Head: return headToken(token);
    case Phase::Quiet:
      if (isPunctToken(token, ';')) endServerStatement(false);
      return;
    case Phase::Set:
      if (isPunctToken(token, ';')) return endServerStatement(false);
      return setToken(token);
    case Phase::NameList:
      if (isPunctToken(token, ';')) return endServerStatement(false);
      return nameListToken(token);
    case Phase::Routine: return routineToken(token);
    case Phase::ExpectEnd:
      if (isPunctToken(token, ';')) return endServerStatement(false);
      return refuse();
  }
}

void DumpJudge::clientStatementEnd() {
  if (!refusal_) endServerStatement(true);
}

void DumpJudge::endServerStatement(bool clientEnd) {
  switch (phase_) {
    case Phase::Head: decideHead(true); break;
    case Phase::Set:
      if (setPart_ == SetPart::Value) finishAssignment();
      break;
    case Phase::NameList:
      if (listAfterName_ && currentDatabase_.empty()) refuse();
      break;
    case Phase::Routine:
    case Phase::Quiet:
    case Phase::ExpectEnd: break;
  }
  if (refusal_) return;
  // A new SQL mode holds for the server from its next statement, and for
  // the client from its next one: in between the two may read differently.
  if (pendingMode_) {
    mode_ = *pendingMode_;
    pendingMode_.reset();
    modeUnsettled_ = true;
  }
  if (modeUnsettled_) {
    if (clientEnd) {
      lexer_.setModes(mode_.noBackslashEscapes, mode_.ansiQuotes);
      modeUnsettled_ = false;
    } else {
      lexer_.setModes(Tri::Unknown, Tri::Unknown);
    }
  }
  resetStatement();
}

void DumpJudge::resetStatement() {
  phase_ = Phase::Head;
  headCount_ = 0;
  headText_.clear();
  setPart_ = SetPart::Target;
  setFirst_ = true;
  setAts_ = 0;
  setScopeNext_ = false;
  setCharsetTarget_ = false;
  listDepth_ = 0;
  listExpectName_ = listAfterName_ = listQualified_ = false;
  blockCount_ = 0;
  depth_ = 0;
  statementStart_ = pendingBegin_ = pendingEnd_ = labelCandidate_ = afterBegin_ = false;
  handlerStep_ = 0;
  innerCount_ = inner_.size();
  lexer_.setDetail(SqlStreamLexer::Detail::All);
  lexer_.restartExcerpt();
}

// ---- The head ----

void DumpJudge::headToken(const SqlToken& token) {
  if (isPunctToken(token, ';')) {
    endServerStatement(false);
    return;
  }
  if (headCount_ == 0 && isWordToken(token) && sameWord(token.text, "SET")) {
    phase_ = Phase::Set;
    return;
  }
  if (headCount_ == kHeadTokens) return refuse();
  HeadToken& slot = head_[headCount_++];
  slot.kind = token.kind;
  slot.punct = token.punct;
  slot.cut = token.cut;
  slot.offset = headText_.size();
  std::size_t room = kHeadText - headText_.size();
  slot.length = std::min(room, token.text.size());
  if (slot.length < token.text.size()) slot.cut = true;
  headText_.append(token.text.data(), slot.length);
  decideHead(false);
}

const DumpJudge::HeadToken& DumpJudge::at(std::size_t i) {
  if (i < headCount_) return head_[i];
  if (!headEnded_) headWantedMore_ = true;
  return endToken_;
}

std::string_view DumpJudge::text(const HeadToken& token) const {
  return std::string_view(headText_).substr(token.offset, token.length);
}

bool DumpJudge::isWord(std::size_t i, std::string_view upperWord) {
  const HeadToken& token = at(i);
  return token.kind == SqlToken::Kind::Word && sameWord(text(token), upperWord);
}

bool DumpJudge::isPunct(std::size_t i, char punct) {
  const HeadToken& token = at(i);
  return token.kind == SqlToken::Kind::Punct && token.punct == punct;
}

bool DumpJudge::isName(std::size_t i) { return isNameKind(at(i).kind); }

bool DumpJudge::isEnd(std::size_t i) { return &at(i) == &endToken_; }

bool DumpJudge::databaseAllowed(std::string_view name) const {
  if (isSystemSchema(name)) return false;
  return std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end();
}

bool DumpJudge::databaseAllowed(const HeadToken& name, std::optional<std::string>* fix) {
  if (name.cut) return false;
  std::string_view text = this->text(name);
  if (databaseAllowed(text)) return true;
  // Without names given, the first database the stream names is the one.
  if (pinned_ || !allowed_.empty() || !fix || isSystemSchema(text)) return false;
  *fix = std::string(text);
  return true;
}

bool DumpJudge::tableName(std::size_t& i, bool& allowed) {
  allowed = false;
  if (!isName(i)) return false;
  const HeadToken& first = at(i++);
  if (isPunct(i, '.')) {
    ++i;
    if (!isName(i)) return false;
    ++i;
    allowed = databaseAllowed(first, nullptr);
    return true;
  }
  // Unqualified names lie in the current database; before the stream chose
  // one, that is whatever the client's settings on this server name.
  allowed = !currentDatabase_.empty();
  return true;
}

void DumpJudge::skipIfExists(std::size_t& i, bool notExists) {
  if (!isWord(i, "IF")) return;
  if (notExists && isWord(i + 1, "NOT") && isWord(i + 2, "EXISTS")) i += 3;
  else if (!notExists && isWord(i + 1, "EXISTS")) i += 2;
}

bool DumpJudge::skipDefinerClauses(std::size_t& i) {
  for (int clause = 0; clause < 4; ++clause) {
    if (isWord(i, "ALGORITHM") && isPunct(i + 1, '=') && isName(i + 2)) {
      i += 3;
    } else if (isWord(i, "DEFINER") && isPunct(i + 1, '=')) {
      i += 2;
      if (isWord(i, "CURRENT_USER")) {
        ++i;
        if (isPunct(i, '(') && isPunct(i + 1, ')')) i += 2;
      } else {
        if (!isName(i)) return false;
        ++i;
        if (isPunct(i, '@')) {
          if (!isName(i + 1)) return false;
          i += 2;
        }
      }
    } else if (isWord(i, "SQL") && isWord(i + 1, "SECURITY") && isName(i + 2)) {
      i += 3;
    } else {
      break;
    }
  }
  return true;
}

void DumpJudge::decideHead(bool ended) {
  headEnded_ = ended;
  headWantedMore_ = false;
  Outcome out;
  Verdict verdict = parseHead(out);
  if (headWantedMore_) {
    if (headCount_ == kHeadTokens) refuse();
    return;
  }
  if (verdict == Verdict::NeedMore) return;
  if (verdict == Verdict::Refuse) return refuse();

  if (out.fixDatabase) allowed_.assign(1, *out.fixDatabase);
  if (out.useDatabase) currentDatabase_ = *out.useDatabase;
  if (out.dropsCurrent) currentDatabase_.clear();
  if (ended) return;
  phase_ = out.phase;
  switch (out.phase) {
    case Phase::Quiet:
      lexer_.setDetail(SqlStreamLexer::Detail::WordsAndSemicolons);
      return;
    case Phase::NameList:
    case Phase::Routine:
    case Phase::ExpectEnd:
      break;
    case Phase::Head:
    case Phase::Set:
      return;
  }
  if (out.phase == Phase::Routine) {
    routineKind_ = out.routine;
    part_ = out.routine == RoutineKind::Trigger ? Part::Order
            : out.routine == RoutineKind::Event ? Part::Schedule
                                                : Part::Params;
    depth_ = part_ == Part::Params ? 1 : 0;
  }
  // The tokens after what the head took go on to the new phase.
  for (std::size_t i = out.consumed; i < headCount_ && !refusal_ && phase_ == out.phase; ++i) {
    SqlToken token;
    token.kind = head_[i].kind;
    token.punct = head_[i].punct;
    token.text = text(head_[i]);
    token.cut = head_[i].cut;
    dispatch(token);
  }
}

DumpJudge::Verdict DumpJudge::parseHead(Outcome& out) {
  if (isEnd(0)) return Verdict::Accept;  // an empty statement
  if (at(0).kind != SqlToken::Kind::Word) return Verdict::Refuse;
  std::string_view first = text(at(0));
  std::size_t i = 1;
  bool allowed = false;
  if (sameWord(first, "USE")) {
    if (isEnd(1)) return Verdict::Accept;
    if (!isName(1) || !databaseAllowed(at(1), &out.fixDatabase)) return Verdict::Refuse;
    out.useDatabase = std::string(text(at(1)));
    out.consumed = 2;
    return Verdict::Accept;
  }
  if (sameWord(first, "CREATE")) return parseCreate(1, out);
  if (sameWord(first, "ALTER")) return parseAlter(1, out);
  if (sameWord(first, "DROP")) return parseDrop(1, out);
  if (sameWord(first, "INSERT") || sameWord(first, "REPLACE")) {
    while (isWord(i, "LOW_PRIORITY") || isWord(i, "DELAYED") || isWord(i, "HIGH_PRIORITY") || isWord(i, "IGNORE")) ++i;
    if (isWord(i, "INTO")) ++i;
    if (isEnd(i)) return Verdict::Accept;
    if (!tableName(i, allowed) || !allowed) return Verdict::Refuse;
    out.consumed = i;
    return Verdict::Accept;
  }
  if (sameWord(first, "LOCK") || sameWord(first, "ANALYZE")) {
    if (sameWord(first, "ANALYZE") && (isWord(i, "NO_WRITE_TO_BINLOG") || isWord(i, "LOCAL"))) ++i;
    if (!isWord(i, "TABLES") && !isWord(i, "TABLE")) return isEnd(i) ? Verdict::Accept : Verdict::Refuse;
    ++i;
    if (isEnd(i)) return Verdict::Accept;
    if (!tableName(i, allowed) || !allowed) return Verdict::Refuse;
    out.phase = Phase::NameList;
    out.consumed = i;
    return Verdict::Accept;
  }
  // A dump's own SELECT and DO only set sequences; what they may call is
  // watched by the alarm words.
  if (oneOf(first, {"UNLOCK", "COMMIT", "SELECT", "DO"})) return Verdict::Accept;
  return Verdict::Refuse;
}

DumpJudge::Verdict DumpJudge::parseCreate(std::size_t i, Outcome& out) {
  bool allowed = false;
  if (isWord(i, "OR") && isWord(i + 1, "REPLACE")) i += 2;
  if (isWord(i, "DATABASE") || isWord(i, "SCHEMA")) {
    ++i;
    skipIfExists(i, true);
    if (isEnd(i)) return Verdict::Accept;
    if (!isName(i) || !databaseAllowed(at(i), &out.fixDatabase)) return Verdict::Refuse;
    return Verdict::Accept;
  }
  if (isWord(i, "TEMPORARY")) ++i;
  if (isWord(i, "TABLE") || isWord(i, "SEQUENCE")) {
    ++i;
    skipIfExists(i, true);
    if (isEnd(i)) return Verdict::Accept;
    return tableName(i, allowed) && allowed ? Verdict::Accept : Verdict::Refuse;
  }
  if (!skipDefinerClauses(i)) return Verdict::Refuse;
  if (isWord(i, "VIEW")) {
    ++i;
    skipIfExists(i, true);
    return tableName(i, allowed) && allowed ? Verdict::Accept : Verdict::Refuse;
  }
  if (isWord(i, "AGGREGATE") && isWord(i + 1, "FUNCTION")) ++i;
  if (isWord(i, "FUNCTION") || isWord(i, "PROCEDURE")) {
    out.routine = isWord(i, "FUNCTION") ? RoutineKind::Function : RoutineKind::Procedure;
    ++i;
    skipIfExists(i, true);
    if (!tableName(i, allowed) || !allowed) return Verdict::Refuse;
    // A function without parameters in parentheses loads a shared library
    // into the server (CREATE FUNCTION ... SONAME).
    if (!isPunct(i, '(')) return Verdict::Refuse;
    out.phase = Phase::Routine;
    out.consumed = i + 1;
    return Verdict::Accept;
  }
  if (isWord(i, "TRIGGER")) {
    ++i;
    skipIfExists(i, true);
    if (!tableName(i, allowed) || !allowed) return Verdict::Refuse;
    // BEFORE or AFTER, the events, then the table.
    for (int words = 0; !isWord(i, "ON"); ++words, ++i)
      if (words == 4 || at(i).kind != SqlToken::Kind::Word) return Verdict::Refuse;
    ++i;
    if (!tableName(i, allowed) || !allowed) return Verdict::Refuse;
    if (!isWord(i, "FOR") || !isWord(i + 1, "EACH") || !isWord(i + 2, "ROW")) return Verdict::Refuse;
    out.phase = Phase::Routine;
    out.routine = RoutineKind::Trigger;
    out.consumed = i + 3;
    return Verdict::Accept;
  }
  if (isWord(i, "EVENT")) {
    ++i;
    skipIfExists(i, true);
    if (!tableName(i, allowed) || !allowed) return Verdict::Refuse;
    out.phase = Phase::Routine;
    out.routine = RoutineKind::Event;
    out.consumed = i;
    return Verdict::Accept;
  }
  return Verdict::Refuse;
}

DumpJudge::Verdict DumpJudge::parseAlter(std::size_t i, Outcome& out) {
  bool allowed = false;
  if (isWord(i, "DATABASE") || isWord(i, "SCHEMA")) {
    ++i;
    if (isEnd(i)) return Verdict::Accept;
    const HeadToken& next = at(i);
    if (next.kind == SqlToken::Kind::Word &&
        oneOf(text(next), {"DEFAULT", "CHARACTER", "CHARSET", "COLLATE", "ENCRYPTION", "COMMENT", "READ", "UPGRADE"}))
      return currentDatabase_.empty() ? Verdict::Refuse : Verdict::Accept;
    return isName(i) && databaseAllowed(next, &out.fixDatabase) ? Verdict::Accept : Verdict::Refuse;
  }
  if (isWord(i, "ONLINE")) ++i;
  if (isWord(i, "IGNORE")) ++i;
  // A dump only switches the keys of a table off and on around its data.
  if (isWord(i, "TABLE")) {
    ++i;
    if (!tableName(i, allowed) || !allowed) return Verdict::Refuse;
    if (!(isWord(i, "DISABLE") || isWord(i, "ENABLE")) || !isWord(i + 1, "KEYS")) return Verdict::Refuse;
    out.phase = Phase::ExpectEnd;
    out.consumed = i + 2;
    return Verdict::Accept;
  }
  return Verdict::Refuse;
}

DumpJudge::Verdict DumpJudge::parseDrop(std::size_t i, Outcome& out) {
  bool allowed = false;
  if (isWord(i, "DATABASE") || isWord(i, "SCHEMA")) {
    ++i;
    skipIfExists(i, false);
    if (isEnd(i)) return Verdict::Accept;
    if (!isName(i) || !databaseAllowed(at(i), &out.fixDatabase)) return Verdict::Refuse;
    out.dropsCurrent = text(at(i)) == currentDatabase_;
    return Verdict::Accept;
  }
  if (isWord(i, "TEMPORARY")) ++i;
  for (std::string_view kind : {"TABLE", "TABLES", "VIEW", "TRIGGER", "PROCEDURE", "FUNCTION", "EVENT", "SEQUENCE"}) {
    if (!isWord(i, kind)) continue;
    ++i;
    skipIfExists(i, false);
    if (isEnd(i)) return Verdict::Accept;
    if (!tableName(i, allowed) || !allowed) return Verdict::Refuse;
    out.phase = Phase::NameList;
    out.consumed = i;
    return Verdict::Accept;
  }
  return Verdict::Refuse;
}

// ---- SET ----

DumpJudge::Variable* DumpJudge::variable(std::string_view name) {
  std::string lowered = lower(name);
  for (auto& v : variables_)
    if (v.name == lowered) return &v;
  if (variables_.size() == kVariables) return nullptr;
  variables_.push_back(Variable{std::move(lowered), Mode{}, Tri::Unknown});
  return &variables_.back();
}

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
      if (isPunctToken(token, '@')) {
        if (++setAts_ > 2) return refuse();
        return;
      }
      if (setAts_ == 0 && word) {
        if (setFirst_ && oneOf(token.text, {"PASSWORD", "ROLE", "DEFAULT", "STATEMENT"})) return refuse();
        if (setFirst_ && sameWord(token.text, "TRANSACTION")) {
          phase_ = Phase::Quiet;
          lexer_.setDetail(SqlStreamLexer::Detail::WordsAndSemicolons);
          return;
        }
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
        if (oneOf(token.text, {"SESSION", "LOCAL"})) return;
        setTarget_ = lower(token.text);
        setUserTarget_ = false;
        setPart_ = SetPart::AfterTarget;
        return;
      }
      if (setAts_ == 2 && word) {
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
      if (isPunctToken(token, ':')) return;
      if (!isPunctToken(token, '=')) return refuse();
      setPart_ = SetPart::Value;
      headCount_ = 0;
      headText_.clear();
      setDepth_ = 0;
      return;
    case SetPart::Value:
      if (isPunctToken(token, '(')) ++setDepth_;
      if (isPunctToken(token, ')')) --setDepth_;
      if (setDepth_ == 0 && isPunctToken(token, ',')) {
        finishAssignment();
        setPart_ = SetPart::Target;
        setFirst_ = false;
        setAts_ = 0;
        setScopeNext_ = false;
        return;
      }
      // Only short values are understood; the count keeps growing past them.
      if (headCount_ < 6) {
        HeadToken& slot = head_[headCount_];
        slot.kind = token.kind;
        slot.punct = token.punct;
        slot.cut = token.cut;
        slot.offset = headText_.size();
        slot.length = std::min(token.text.size(), kHeadText - headText_.size());
        if (slot.length < token.text.size()) slot.cut = true;
        headText_.append(token.text.data(), slot.length);
      }
      ++headCount_;
      return;
    case SetPart::Charset: {
      if (!isNameToken(token) || token.cut || !asciiSafeCharset(token.text)) return refuse();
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
    case SetPart::Skip:
      setPart_ = SetPart::AfterCharset;
      return;
  }
}

DumpJudge::Mode DumpJudge::modeOf(std::size_t first, std::size_t count) const {
  Mode unknown;
  auto tokenText = [&](std::size_t i) { return std::string_view(headText_).substr(head_[i].offset, head_[i].length); };
  auto punct = [&](std::size_t i, char c) { return head_[i].kind == SqlToken::Kind::Punct && head_[i].punct == c; };
  if (count == 1 && (head_[first].kind == SqlToken::Kind::SingleQuoted || head_[first].kind == SqlToken::Kind::DoubleQuoted)) {
    if (head_[first].cut) return unknown;
    Mode mode{Tri::No, Tri::No};
    std::string_view list = tokenText(first);
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty() && item.find_first_not_of("0123456789") == std::string_view::npos) return unknown;
      if (sameWord(item, "NO_BACKSLASH_ESCAPES")) mode.noBackslashEscapes = Tri::Yes;
      if (oneOf(item, {"ANSI_QUOTES", "ANSI", "ORACLE", "POSTGRESQL", "DB2", "MSSQL", "MAXDB"}))
        mode.ansiQuotes = Tri::Yes;
    }
    return mode;
  }
  // @@sql_mode, @@session.sql_mode: the mode as it stands.
  if ((count == 3 || count == 5) && punct(first, '@') && punct(first + 1, '@') &&
      head_[first + count - 1].kind == SqlToken::Kind::Word && sameWord(tokenText(first + count - 1), "SQL_MODE"))
    return pendingMode_ ? unknown : mode_;
  if (count == 2 && punct(first, '@') && isNameKind(head_[first + 1].kind)) {
    const Variable* v = variable(tokenText(first + 1));
    return v ? v->mode : unknown;
  }
  return unknown;
}

Tri DumpJudge::charsetOf(std::size_t first, std::size_t count) const {
  auto tokenText = [&](std::size_t i) { return std::string_view(headText_).substr(head_[i].offset, head_[i].length); };
  auto punct = [&](std::size_t i, char c) { return head_[i].kind == SqlToken::Kind::Punct && head_[i].punct == c; };
  if (count == 1 && isNameKind(head_[first].kind) && !head_[first].cut) {
    if (head_[first].kind == SqlToken::Kind::Word && sameWord(tokenText(first), "DEFAULT")) return Tri::Unknown;
    return asciiSafeCharset(tokenText(first)) ? Tri::Yes : Tri::No;
  }
  // The character set in use is a safe one: any other was refused.
  if ((count == 3 || count == 5) && punct(first, '@') && punct(first + 1, '@') &&
      head_[first + count - 1].kind == SqlToken::Kind::Word &&
      sameWord(tokenText(first + count - 1), "CHARACTER_SET_CLIENT"))
    return Tri::Yes;
  if (count == 2 && punct(first, '@') && isNameKind(head_[first + 1].kind)) {
    const Variable* v = variable(tokenText(first + 1));
    return v ? v->safeCharset : Tri::Unknown;
  }
  return Tri::Unknown;
}

void DumpJudge::finishAssignment() {
  const std::size_t count = headCount_;
  const bool understood = count >= 1 && count <= 6;
  Mode mode = understood ? modeOf(0, count) : Mode{};
  Tri charset = understood ? charsetOf(0, count) : Tri::Unknown;
  if (setUserTarget_) {
    if (Variable* v = variable(setTarget_)) {
      v->mode = mode;
      v->safeCharset = charset;
    }
  } else if (setTarget_ == "sql_mode") {
    pendingMode_ = mode;
  } else if (setTarget_ == "character_set_client" && charset != Tri::Yes) {
    refuse();
  }
  headCount_ = 0;
  headText_.clear();
}

// ---- Name lists ----

void DumpJudge::nameListToken(const SqlToken& token) {
  if (listAfterName_) {
    listAfterName_ = false;
    if (isPunctToken(token, '.')) {
      if (!databaseAllowed(listFirst_)) return refuse();
      listQualified_ = true;
      return;
    }
    if (currentDatabase_.empty()) return refuse();
  } else if (listQualified_) {
    listQualified_ = false;
    return;
  }
  if (isPunctToken(token, '(')) ++listDepth_;
  if (isPunctToken(token, ')')) --listDepth_;
  if (listExpectName_) {
    listExpectName_ = false;
    if (!isNameToken(token) || token.cut) return refuse();
    listFirst_.assign(token.text);
    listAfterName_ = true;
    return;
  }
  if (listDepth_ == 0 && isPunctToken(token, ',')) listExpectName_ = true;
}

// ---- Stored programs ----

void DumpJudge::push(Block block) {
  if (blockCount_ == blocks_.size()) return refuse();
  blocks_[blockCount_++] = block;
}

void DumpJudge::pop() {
  if (blockCount_ > 0) --blockCount_;
}

void DumpJudge::routineToken(const SqlToken& token) {
  const bool word = isWordToken(token);
  if (part_ != Part::Body && isPunctToken(token, ';') && depth_ <= 0) return endServerStatement(false);
  switch (part_) {
    case Part::Params:
      if (isPunctToken(token, '(')) ++depth_;
      if (isPunctToken(token, ')') && --depth_ == 0) part_ = Part::Tail;
      return;
    case Part::Tail:
      if (word && sameWord(token.text, "RETURNS")) {
        part_ = Part::TypeName;
        return;
      }
      if ((word && oneOf(token.text, {"COMMENT", "LANGUAGE", "SQL", "NOT", "DETERMINISTIC", "CONTAINS", "NO", "READS",
                                      "MODIFIES", "DATA", "SECURITY", "DEFINER", "INVOKER"})) ||
          token.kind == SqlToken::Kind::SingleQuoted || token.kind == SqlToken::Kind::DoubleQuoted)
        return;
      part_ = Part::Body;
      statementStart_ = true;
      return bodyToken(token);
    case Part::TypeName:
      part_ = Part::TypeRest;
      return;
    case Part::TypeRest:
      if (isPunctToken(token, '(')) {
        depth_ = 1;
        part_ = Part::TypeArgument;
        return;
      }
      if (word && oneOf(token.text, {"UNSIGNED", "SIGNED", "ZEROFILL", "BINARY", "ASCII", "UNICODE", "BYTE"})) return;
      if (word && oneOf(token.text, {"CHARSET", "COLLATE", "CHARACTER"})) {
        depth_ = sameWord(token.text, "CHARACTER") ? -2 : -1;
        part_ = Part::TypeArgument;
        return;
      }
      part_ = Part::Tail;
      return routineToken(token);
    case Part::TypeArgument:
      if (depth_ > 0) {
        if (isPunctToken(token, '(')) ++depth_;
        if (isPunctToken(token, ')') && --depth_ == 0) part_ = Part::TypeRest;
        return;
      }
      if (++depth_ == 0) part_ = Part::TypeRest;  // past SET and the name, or the name
      return;
    case Part::Order:
      if (word && oneOf(token.text, {"FOLLOWS", "PRECEDES"})) {
        part_ = Part::OrderName;
        depth_ = 0;
        return;
      }
      part_ = Part::Body;
      statementStart_ = true;
      return bodyToken(token);
    case Part::OrderName:
      if (depth_ == 0 || isPunctToken(token, '.')) {
        depth_ = isPunctToken(token, '.') ? 0 : 1;
        return;
      }
      part_ = Part::Body;
      statementStart_ = true;
      return bodyToken(token);
    case Part::Schedule:
      if (isPunctToken(token, '(')) ++depth_;
      if (isPunctToken(token, ')')) --depth_;
      if (depth_ == 0 && word && sameWord(token.text, "DO")) {
        part_ = Part::Body;
        statementStart_ = true;
      }
      return;
    case Part::Body: return bodyToken(token);
  }
}

void DumpJudge::bodyToken(const SqlToken& token) {
  const bool word = isWordToken(token);
  const bool semicolon = isPunctToken(token, ';');
  auto top = [&] { return blockCount_ > 0 ? blocks_[blockCount_ - 1] : Block::Begin; };
  // An END closes a block unless what follows shows it is a name; a BEGIN
  // that is not at the start of a statement opens one only when a statement
  // follows it.
  if (pendingEnd_) {
    pendingEnd_ = false;
    if (blockCount_ > 0 && (top() == Block::CaseExpression || semicolon || word)) {
      pop();
      if (word && oneOf(token.text, {"IF", "CASE", "LOOP", "WHILE", "REPEAT", "FOR"})) return;
    }
  }
  if (pendingBegin_) {
    pendingBegin_ = false;
    if (word && oneOf(token.text, {"DECLARE", "NOT", "SET", "SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE", "IF",
                                   "CASE", "LOOP", "WHILE", "REPEAT", "FOR", "CALL", "RETURN", "LEAVE", "ITERATE",
                                   "OPEN", "FETCH", "CLOSE", "BEGIN", "DO", "START", "COMMIT", "ROLLBACK", "SIGNAL",
                                   "RESIGNAL", "GET", "PREPARE", "EXECUTE", "DEALLOCATE", "TRUNCATE", "CREATE", "DROP",
                                   "ALTER", "RENAME", "FLUSH", "LOCK", "UNLOCK", "GRANT", "REVOKE"})) {
      push(Block::Begin);
      statementStart_ = true;
      afterBegin_ = true;
    }
  }
  bool atStart = statementStart_;
  statementStart_ = false;
  if (semicolon) {
    labelCandidate_ = afterBegin_ = false;
    handlerStep_ = 0;
    // At the top the CREATE statement is complete; what follows is a
    // statement of its own for the server.
    if (blockCount_ == 0) return endServerStatement(false);
    statementStart_ = true;
    return;
  }
  // DECLARE ... HANDLER FOR conditions, then the handler's statement.
  switch (handlerStep_) {
    case 1: handlerStep_ = word && sameWord(token.text, "FOR") ? 2 : 0; break;
    case 2:
      handlerStep_ = word && sameWord(token.text, "SQLSTATE") ? 3 : word && sameWord(token.text, "NOT") ? 4 : 5;
      return;
    case 3:
      if (word && sameWord(token.text, "VALUE")) return;
      handlerStep_ = 5;
      return;
    case 4: handlerStep_ = 5; return;
    case 5:
      if (isPunctToken(token, ',')) {
        handlerStep_ = 2;
        return;
      }
      handlerStep_ = 0;
      atStart = true;
      break;
    default: break;
  }
  if (atStart) innerCount_ = 0;
  if (innerCount_ < inner_.size()) innerStatementToken(token);
  if (refusal_) return;

  if (afterBegin_ && word && oneOf(token.text, {"NOT", "ATOMIC"})) {
    statementStart_ = true;
    return;
  }
  afterBegin_ = false;
  if (isPunctToken(token, ':') && labelCandidate_) {
    labelCandidate_ = false;
    statementStart_ = true;
    return;
  }
  labelCandidate_ = atStart && word;
  if (!word) return;
  std::string_view w = token.text;
  if (sameWord(w, "BEGIN")) {
    if (atStart) {
      push(Block::Begin);
      statementStart_ = true;
      afterBegin_ = true;
    } else {
      pendingBegin_ = true;
    }
  } else if (sameWord(w, "END")) {
    pendingEnd_ = true;
  } else if (sameWord(w, "CASE")) {
    push(atStart ? Block::CaseStatement : Block::CaseExpression);
  } else if (atStart && sameWord(w, "IF")) {
    push(Block::If);
  } else if (atStart && sameWord(w, "LOOP")) {
    push(Block::Loop);
    statementStart_ = true;
  } else if (atStart && sameWord(w, "REPEAT")) {
    push(Block::Repeat);
    statementStart_ = true;
  } else if (atStart && sameWord(w, "WHILE")) {
    push(Block::While);
  } else if (atStart && sameWord(w, "FOR")) {
    push(Block::For);
  } else if (oneOf(w, {"THEN", "ELSE"})) {
    statementStart_ = blockCount_ > 0 && (top() == Block::If || top() == Block::CaseStatement);
  } else if (sameWord(w, "DO")) {
    statementStart_ = blockCount_ > 0 && (top() == Block::While || top() == Block::For);
  } else if (sameWord(w, "HANDLER")) {
    handlerStep_ = 1;
  }
}

void DumpJudge::innerStatementToken(const SqlToken& token) {
  // The first words of a statement inside a stored program: accounts and
  // databases are never a dump's business, wherever they hide.
  std::string& slot = inner_[innerCount_++];
  if (isWordToken(token)) {
    slot.assign(token.text.substr(0, 16));
    for (auto& c : slot) c = upperAscii(c);
  } else {
    slot.assign(1, token.kind == SqlToken::Kind::Punct ? token.punct : '?');
  }
  const std::string& first = inner_[0];
  if (innerCount_ == 1 && oneOf(first, {"USE", "INSTALL", "UNINSTALL"})) return refuse(token.text);
  if (oneOf(first, {"CREATE", "DROP", "ALTER", "RENAME"})) {
    std::size_t k = first == "CREATE" && innerCount_ >= 2 && inner_[1] == "OR" ? 3 : 1;
    if (innerCount_ == k + 1 && oneOf(inner_[k], {"USER", "ROLE", "DATABASE", "SCHEMA"})) return refuse(inner_[k]);
  }
  if (first == "SET" && innerCount_ == 2 &&
      oneOf(inner_[1], {"PASSWORD", "ROLE", "DEFAULT", "GLOBAL", "PERSIST", "PERSIST_ONLY", "STATEMENT"}))
    return refuse(inner_[1]);
  if (first == "SET" && innerCount_ == 4 && inner_[1] == "@" && inner_[2] == "@" &&
      oneOf(inner_[3], {"GLOBAL", "PERSIST", "PERSIST_ONLY"}))
    return refuse(inner_[3]);
}

}  // namespace kv
