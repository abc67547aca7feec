/*
 * Decides whether a database dump may go on to the server, by reading it as SQL tokens and
 * accepting only known kinds of statements on allowed databases. The lexer calls back with each
 * token; the first tokens of a statement gather in a head that is parsed anew after each one until
 * its kind and target are clear, and then a phase handles the rest. The first refusal sticks,
 * stops the lexer and is returned by every later call. Current database, SQL mode, character set
 * and variables carry over between statements, while the parsing state is reset. Bytes are fed in
 * order, then the stream is finished.
 */
#include "db/dump_judge.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/lang.hpp"
#include "core/utf8.hpp"
#include "db/db.hpp"
#include "db/sql_words.hpp"

namespace kv {

using namespace sql;

namespace {

// Words that only a statement a dump never holds, or one hidden in a stored
// program, would bring: account changes and reading or writing the server's
// files.
bool alarmWord(std::string_view word) {
  return oneOf(word, {"GRANT", "REVOKE", "LOAD_FILE", "OUTFILE", "DUMPFILE"});
}

std::string_view unclearReason(Unclear why) {
  // There is no default branch, so a compiler can point out a reason that was added without a
  // text.
  switch (why) {
    case Unclear::ZeroByte: return tr("Nullbyte", "zero byte");
    case Unclear::LongLine: return tr("Zeile länger als 512 MiB", "line longer than 512 MiB");
    case Unclear::BacktickBackslash: return tr("Backslash vor einem Backtick", "backslash before a backtick");
    case Unclear::BackslashMode:
      return tr("Backslash in einem Text bei unbekanntem SQL-Modus",
                "backslash in a string while the SQL mode is unknown");
    case Unclear::CommentMarks:
      return tr("Kommentarzeichen, die Client und Server verschieden lesen",
                "comment marks that client and server read differently");
    case Unclear::OptimizerHint: return tr("Optimizer-Hinweis", "optimizer hint");
    case Unclear::NestedComment:
      return tr("Kommentar in einem Versionskommentar", "comment inside a versioned comment");
    case Unclear::SkippedCommentQuote:
      return tr("Kommentarzeichen in einem Text in einem Versionskommentar",
                "comment marks in a string inside a versioned comment");
    case Unclear::VersionMark:
      return tr("Versionskommentar, den der Server so oder so lesen kann",
                "versioned comment the server may read either way");
    case Unclear::DelimiterInComment:
      return tr("Anweisungsende in einem Versionskommentar", "statement end inside a versioned comment");
    case Unclear::DelimiterCommand: return tr("ungewöhnlicher DELIMITER-Befehl", "unusual DELIMITER command");
    case Unclear::CharacterSet:
      return tr("Zeichen in einem unbekannten Zeichensatz", "a character in an unknown character set");
  }
  return {};
}

// The start of a statement as a line of readable text. A character cut at
// the end (by the excerpt's size or the end of the bytes at hand) is left out.
std::string showExcerpt(std::string_view raw, bool cut) {
  // Looks back over at most four bytes for the lead byte of the last character. In text ending in
  // e2 82 the lead e2 asks for three bytes but only two are there, so both go; e2 82 ac is
  // complete and stays.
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
    // Runs of spaces and control characters shrink to one space, written only when a visible
    // character follows. The line therefore neither starts nor ends with a blank, and a line feed
    // in the dump cannot split the message.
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
  // Head text is capped at this size, so appending does not reallocate and the views that text()
  // hands out stay valid while a head is parsed.
  headText_.reserve(kHeadText);
  variables_.reserve(kVariables);
  // Stands for "no token here". Its punctuation is 0 and its text empty, so comparisons with real
  // words and marks fail without a bounds check by the caller.
  endToken_.kind = SqlToken::Kind::Punct;
  endToken_.punct = 0;
}

Status DumpJudge::feed(std::string_view bytes) {
  // The lexer calls back into token() and its siblings during this call, so a refusal may be set
  // by the time verdict() looks. After a refusal, further bytes are ignored.
  if (!refusal_) lexer_.feed(bytes);
  return verdict();
}

Status DumpJudge::finish() {
  // The lexer may still hold an unfinished end of the stream, so the last verdict can differ from
  // that of the final feed.
  if (!refusal_) lexer_.finish();
  return verdict();
}

Status DumpJudge::verdict() {
  if (!refusal_) return {};
  // Built once the lexer has added what follows on the refused line.
  if (!error_) {
    std::string_view raw = lexer_.excerpt();
    // An excerpt that fills its buffer is treated as cut, since its size alone cannot tell whether
    // more followed.
    const bool cut = raw.size() >= SqlStreamLexer::kExcerpt;
    std::string shown = showExcerpt(raw, cut);
    if (refusal_->unclear) {
      error_ = Error::plain(trf("Der Datenbank-Dump enthält eine Stelle, die sich nicht sicher prüfen lässt ({}): {}",
                                "The database dump contains a passage that cannot be checked safely ({}): {}",
                                unclearReason(refusal_->why), shown));
    } else {
      // The offending word is added only to a shortened excerpt, where it may lie beyond the part
      // shown.
      if (cut && !refusal_->what.empty()) shown += " " + repairUtf8(refusal_->what);
      error_ = Error::plain(std::string(tr("Der Datenbank-Dump enthält eine nicht erlaubte Anweisung: ",
                                           "The database dump contains a statement that is not allowed: ")) +
                            shown);
    }
  }
  return fail(*error_);
}

void DumpJudge::refuse(std::string_view what) {
  // The first refusal wins, so the message names the cause and not a consequence. The ZeroByte
  // below is a mere filler: verdict() reads the reason only when the first field is true.
  if (refusal_) return;
  refusal_ = Refusal{false, Unclear::ZeroByte, std::string(what)};
  lexer_.stop();
}

void DumpJudge::unclear(Unclear why) {
  // A passage that can be read in more than one way stops the dump just as a forbidden statement
  // does; only the message differs.
  if (refusal_) return;
  refusal_ = Refusal{true, why, {}};
  lexer_.stop();
}

// Commands to the client itself are refused in every phase, without a look at what they are.
void DumpJudge::clientCommand() { refuse(); }

void DumpJudge::token(const SqlToken& token) {
  if (refusal_) return;
  // Checked before the phase sees the token, so these words are caught in table data statements,
  // name lists and stored programs alike.
  if (isWordToken(token) && alarmWord(token.text)) return refuse(token.text);
  dispatch(token);
}

void DumpJudge::dispatch(const SqlToken& token) {
  // Most phases end at a semicolon. Routine is the exception: semicolons also separate the
  // statements of its body, so routineToken gets them too.
  switch (phase_) {
    case Phase::Head: return headToken(token);
    case Phase::Quiet:
      if (isPunctToken(token, ';')) endServerStatement(false);
      else if (watchSelect_ && isWordToken(token) && sameWord(token.text, "SELECT")) runsCode_ = true;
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

// The client's own end of a statement also ends the server's; passing true is what lets a changed
// SQL mode settle.
void DumpJudge::clientStatementEnd() {
  if (!refusal_) endServerStatement(true);
}

void DumpJudge::endServerStatement(bool clientEnd) {
  // What the phase still has open is decided first, since it may refuse. Only then do the effects
  // on later statements apply, and the reset comes last because it clears the phase and the head.
  switch (phase_) {
    case Phase::Head: decideHead(true); break;
    case Phase::Set:
      // A comma closes the earlier assignments; the last one has none after it and is closed here.
      if (setPart_ == SetPart::Value) finishAssignment();
      break;
    case Phase::NameList:
      // A name is judged by the token after it, and the last name has none. Without a current
      // database an unqualified name is refused, as in nameListToken.
      if (listAfterName_ && currentDatabase_.empty()) refuse();
      break;
    case Phase::Routine:
      if (innerActive_) decideInner(true);
      break;
    case Phase::Quiet:
    case Phase::ExpectEnd: break;
  }
  if (refusal_) return;
  if (runsCode_) {
    // Code that ran may have changed any variable, so the names are kept but their values count as
    // unknown.
    for (auto& v : variables_) v = Variable{std::move(v.name), Mode{}, Tri::Unknown};
    runsCode_ = false;
  }
  // The character set the server reads with changes from its next
  // statement; the client's does not change.
  if (pendingCharset_) {
    charset_ = *pendingCharset_;
    lexer_.setCharsetSafe(charset_);
    pendingCharset_.reset();
  }
  // A new SQL mode holds for the server from its next statement, and for
  // the client from its next one: in between the two may read differently.
  if (pendingMode_) {
    mode_ = *pendingMode_;
    pendingMode_.reset();
    modeUnsettled_ = true;
  }
  // Stays set over several server statements until the client ends its own. If one client
  // statement holds a mode change and then a second statement, the second is read with unknown
  // modes, and a backslash in a string there makes the dump unclear.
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
  // Only what belongs to one statement is cleared. Current database, allowed names, variables,
  // mode and character set must survive, as later statements depend on them.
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
  innerActive_ = false;
  watchSelect_ = false;
  // The quiet phase lowers the lexer's detail; without this the next head would miss punctuation
  // and names. Restarting the excerpt makes an error show the statement it arose in.
  lexer_.setDetail(SqlStreamLexer::Detail::All);
  lexer_.restartExcerpt();
}

// ---- The head ----

void DumpJudge::headToken(const SqlToken& token) {
  if (isPunctToken(token, ';')) {
    endServerStatement(false);
    return;
  }
  // SET leaves the head at its first word: its assignments are judged one token at a time, so
  // their number is not bound by the head's size.
  if (headCount_ == 0 && isWordToken(token) && sameWord(token.text, "SET")) {
    phase_ = Phase::Set;
    return;
  }
  // A head that is full and still undecided is refused, which bounds the memory a statement can
  // take.
  if (!storeHeadToken(token)) return refuse();
  decideHead(false);
}

bool DumpJudge::storeHeadToken(const SqlToken& token) {
  if (headCount_ == kHeadTokens) return false;
  HeadToken& slot = head_[headCount_++];
  slot.kind = token.kind;
  slot.punct = token.punct;
  slot.cut = token.cut;
  slot.offset = headText_.size();
  // Text that no longer fits is shortened and marked as cut. With 10 bytes left, a name of 16
  // keeps 10 and can then no longer pass as a database name.
  slot.length = std::min(kHeadText - headText_.size(), token.text.size());
  if (slot.length < token.text.size()) slot.cut = true;
  headText_.append(token.text.data(), slot.length);
  return true;
}

const DumpJudge::HeadToken& DumpJudge::at(std::size_t i) {
  if (i < headCount_) return head_[i];
  // Reading past the tokens at hand notes that the parse needed more. decideHead then discards the
  // verdict and tries again after the next token, so the parse functions can look ahead freely.
  // Once the statement has ended, the end token is a real answer.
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

// Compared by address, so a token from the dump cannot pass for the end. It is also true while the
// next token has yet to come; that result is dropped by decideHead.
bool DumpJudge::isEnd(std::size_t i) { return &at(i) == &endToken_; }

bool DumpJudge::databaseAllowed(std::string_view name) const {
  // System schemas are refused even when they are among the allowed names. The comparison after
  // this is exact, including letter case.
  if (isSystemSchema(name)) return false;
  return std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end();
}

bool DumpJudge::databaseAllowed(const HeadToken& name, std::optional<std::string>* fix) {
  // Only the start of a cut name is known, and that start could equal an allowed name.
  if (name.cut) return false;
  std::string_view text = this->text(name);
  if (databaseAllowed(text)) return true;
  // Without names given, the first database the stream names is the one.
  if (pinned_ || !allowed_.empty() || !fix || isSystemSchema(text)) return false;
  *fix = std::string(text);
  // The choice is only left in fix. The head may be parsed several times, and decideHead stores
  // the name once the verdict stands.
  return true;
}

bool DumpJudge::tableName(std::size_t& i, bool& allowed) {
  // The return value says whether a name stands here, allowed whether it may be used; callers need
  // both. On success i is past the name: by three tokens for shop.orders, by one for orders.
  allowed = false;
  if (!isName(i)) return false;
  const HeadToken& first = at(i++);
  // Looking for the dot needs the token after the name, so a head ending in a name waits for one
  // more token before it is judged.
  if (isPunct(i, '.')) {
    ++i;
    if (!isName(i)) return false;
    ++i;
    // A qualified table name cannot choose the database for the stream, hence no place to store a
    // choice.
    allowed = databaseAllowed(first, nullptr);
    return true;
  }
  // Unqualified names lie in the current database, or in a stored program's
  // own; before the stream chose one, that is whatever the client's settings
  // on this server name.
  allowed = phase_ == Phase::Routine || !currentDatabase_.empty();
  return true;
}

void DumpJudge::skipIfExists(std::size_t& i, bool notExists) {
  // i moves only when the whole phrase is there; otherwise the caller meets IF where it expects a
  // name or a keyword.
  if (!isWord(i, "IF")) return;
  if (notExists && isWord(i + 1, "NOT") && isWord(i + 2, "EXISTS")) i += 3;
  else if (!notExists && isWord(i + 1, "EXISTS")) i += 2;
}

bool DumpJudge::skipDefinerClauses(std::size_t& i) {
  // The clauses may come in any order, and the bound keeps repeated ones from being skipped
  // without end. False means a broken DEFINER; no clause at all is fine.
  for (int clause = 0; clause < 4; ++clause) {
    if (isWord(i, "ALGORITHM") && isPunct(i + 1, '=') && isName(i + 2)) {
      i += 3;
    } else if (isWord(i, "DEFINER") && isPunct(i + 1, '=')) {
      // DEFINER=root@localhost takes five tokens: two here, one for the user, two for the mark and
      // the host. The host is optional.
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
  // Called after each stored token and once at the end of the statement. The parse starts from the
  // first token each time and writes to a fresh Outcome, so an attempt that came too early leaves
  // nothing behind.
  headEnded_ = ended;
  headWantedMore_ = false;
  Outcome out;
  Verdict verdict = parseHead(out);
  if (headWantedMore_) {
    // The head has no room for the token the parse still wants, so the question could never be
    // settled.
    if (headCount_ == kHeadTokens) refuse();
    return;
  }
  if (verdict == Verdict::NeedMore) return;
  if (verdict == Verdict::Refuse) return refuse();

  // The verdict is final from here on, and only now do its results reach the state that outlives
  // the head.
  runsCode_ = runsCode_ || out.runsCode;
  watchSelect_ = out.watchSelect;
  if (out.fixDatabase) allowed_.assign(1, *out.fixDatabase);
  if (out.useDatabase) currentDatabase_ = *out.useDatabase;
  if (out.dropsCurrent) currentDatabase_.clear();
  // An ended statement has no tokens left to hand on, and endServerStatement resets the phase.
  if (ended) return;
  phase_ = out.phase;
  switch (out.phase) {
    case Phase::Quiet:
      // The rest of such a statement is watched only for words and its semicolon, so the lexer
      // need not report the bulk of the data.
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
    // The head has already taken the opening parenthesis of a parameter list, so one level is open
    // from the start.
    depth_ = part_ == Part::Params ? 1 : 0;
  }
  // The tokens after what the head took go on to the new phase, from a
  // copy: a stored program's body reuses the head for its statements.
  std::vector<HeadToken> rest(head_.begin() + static_cast<std::ptrdiff_t>(out.consumed),
                              head_.begin() + static_cast<std::ptrdiff_t>(headCount_));
  std::string restText = headText_;
  for (const HeadToken& saved : rest) {
    // Stops when a token handed on has led to a refusal or another phase; what is left no longer
    // belongs to the phase chosen here.
    if (refusal_ || phase_ != out.phase) break;
    SqlToken token;
    token.kind = saved.kind;
    token.punct = saved.punct;
    // Points into the copy, because handling an earlier token may have overwritten the head's own
    // text.
    token.text = std::string_view(restText).substr(saved.offset, saved.length);
    token.cut = saved.cut;
    dispatch(token);
  }
}

DumpJudge::Verdict DumpJudge::parseHead(Outcome& out) {
  // Accepts and refusals that rest on a missing token count only when the statement has really
  // ended; before that, at() has asked for more and the result is thrown away. This holds for all
  // the parse functions.
  if (isEnd(0)) return Verdict::Accept;  // an empty statement
  if (at(0).kind != SqlToken::Kind::Word) return Verdict::Refuse;
  std::string_view first = text(at(0));
  std::size_t i = 1;
  bool allowed = false;
  if (sameWord(first, "USE")) {
    if (isEnd(1)) return Verdict::Accept;
    // USE may settle which database the stream is about, and later unqualified names then belong
    // to it.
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
    // Values can call functions and an insert can fire triggers, so the variables known so far are
    // forgotten when the statement ends.
    out.runsCode = true;
    return Verdict::Accept;
  }
  if (sameWord(first, "LOCK") || sameWord(first, "ANALYZE")) {
    if (sameWord(first, "ANALYZE") && (isWord(i, "NO_WRITE_TO_BINLOG") || isWord(i, "LOCAL"))) ++i;
    if (!isWord(i, "TABLES") && !isWord(i, "TABLE")) return isEnd(i) ? Verdict::Accept : Verdict::Refuse;
    ++i;
    if (isEnd(i)) return Verdict::Accept;
    if (!tableName(i, allowed) || !allowed) return Verdict::Refuse;
    // The first table is checked here; any further ones, as in LOCK TABLES a WRITE, b WRITE, are
    // checked by nameListToken.
    out.phase = Phase::NameList;
    out.consumed = i;
    return Verdict::Accept;
  }
  // A dump's own SELECT and DO only set sequences; what they may call is
  // watched by the alarm words.
  out.runsCode = oneOf(first, {"SELECT", "DO"});
  if (oneOf(first, {"UNLOCK", "COMMIT", "SELECT", "DO"})) return Verdict::Accept;
  // Whatever is not named above is refused, so a new kind of statement has to be allowed on
  // purpose.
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
    // The definition may end in a SELECT that fills the table. Seeing that word marks the
    // statement as one that runs code.
    out.watchSelect = true;
    ++i;
    skipIfExists(i, true);
    if (isEnd(i)) return Verdict::Accept;
    return tableName(i, allowed) && allowed ? Verdict::Accept : Verdict::Refuse;
  }
  // These clauses stand between CREATE and the kind of object, so they must be passed before the
  // kind can be recognised.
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
    // Takes the opening parenthesis as well; decideHead counts on that when it sets the depth to
    // 1.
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
    // i is on the ON here, after at most four words: BEFORE INSERT makes two. The trigger's own
    // name was checked above, and the table it watches is checked next.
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
    // The schedule is not part of the head; its tokens go to the routine phase, which starts in
    // Part::Schedule.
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
    // Without a name, ALTER DATABASE acts on the current database, as in ALTER DATABASE CHARACTER
    // SET utf8mb4. Such an option word is accepted only once the stream has chosen a database.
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
    // Nothing but the semicolon may follow KEYS, so a comma cannot add a second change to the
    // table.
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
    // Once its current database is dropped, the session has none, and unqualified names are
    // refused until the next USE.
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
    // One DROP can name several objects, so the names after the first go through the same check in
    // the list phase.
    out.phase = Phase::NameList;
    out.consumed = i;
    return Verdict::Accept;
  }
  return Verdict::Refuse;
}

// ---- Name lists ----

void DumpJudge::nameListToken(const SqlToken& token) {
  // A name is judged one token late, since only a dot shows that it was a database. In ", shop.t"
  // the comma asks for a name, shop is kept, the dot has shop checked, and t is passed over.
  if (listAfterName_) {
    listAfterName_ = false;
    if (isPunctToken(token, '.')) {
      if (!databaseAllowed(listFirst_)) return refuse();
      listQualified_ = true;
      return;
    }
    // No dot came, so the name lies in the current database. The token at hand is not used up: it
    // may be the comma before the next name and is handled below.
    if (currentDatabase_.empty()) return refuse();
  } else if (listQualified_) {
    // The part after the dot names an object in a database already checked, so it needs no check
    // of its own.
    listQualified_ = false;
    return;
  }
  // Commas inside parentheses separate columns or the like, not objects, so only those at depth 0
  // announce a new name.
  if (isPunctToken(token, '(')) ++listDepth_;
  if (isPunctToken(token, ')')) --listDepth_;
  if (listExpectName_) {
    listExpectName_ = false;
    // A cut name is refused at once, because only its start could be compared.
    if (!isNameToken(token) || token.cut) return refuse();
    listFirst_.assign(token.text);
    listAfterName_ = true;
    return;
  }
  if (listDepth_ == 0 && isPunctToken(token, ',')) listExpectName_ = true;
}

}  // namespace kv
