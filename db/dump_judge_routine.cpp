// Stored programs: the header up to the body, then the body's blocks, so
// that a ';' that ends the CREATE statement is told from one inside the
// body, and each statement inside is checked where it starts.
#include "db/dump_judge.hpp"

#include <algorithm>

#include "db/sql_words.hpp"

namespace kv {

using namespace sql;

// A body nested deeper than the 64 entries of blocks_ is refused. Dropping the push instead would
// let a later END close the wrong block, and the ';' that ends the CREATE could no longer be told
// from an inner one.
void DumpJudge::push(Block block) {
  if (blockCount_ == blocks_.size()) return refuse();
  blocks_[blockCount_++] = block;
}

void DumpJudge::pop() {
  if (blockCount_ > 0) --blockCount_;
}

void DumpJudge::routineToken(const SqlToken& token) {
  const bool word = isWordToken(token);
  // The header ends at a ';' even without a body. The test is <= 0 because depth_ goes below zero
  // while a character set name is being skipped.
  if (part_ != Part::Body && isPunctToken(token, ';') && depth_ <= 0) return endServerStatement(false);
  switch (part_) {
    case Part::Params:
      if (isPunctToken(token, '(')) ++depth_;
      // Nested parentheses are counted, so for (a DECIMAL(10,2)) depth_ runs 1, 2, 1, 0 and only
      // the last ')' leaves the parameters.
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
      // The first token that is no characteristic already belongs to the body, so it is handed on
      // and not consumed.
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
        // A negative depth_ counts the tokens still to skip: CHARSET latin1 goes from -1 to 0,
        // CHARACTER SET latin1 from -2 over -1 to 0.
        depth_ = sameWord(token.text, "CHARACTER") ? -2 : -1;
        part_ = Part::TypeArgument;
        return;
      }
      // This token is not part of the type, as DETERMINISTIC after RETURNS INT, so it is read
      // again as a characteristic or as the start of the body.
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
      // Here depth_ is a flag: 0 means a name part is due, 1 that one was read. In FOLLOWS a.b
      // BEGIN it becomes 1 at a, 0 at the dot and 1 at b, so BEGIN goes to the body.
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
      // A DO inside parentheses belongs to the schedule's expressions. The DO found here is
      // consumed, and the next token starts the body's statement.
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
    // This must come before the ';' test. In BEGIN SET x = 1; END; the second ';' first pops the
    // block, which brings blockCount_ to 0, and so ends the CREATE.
    pendingEnd_ = false;
    if (blockCount_ > 0 && (top() == Block::CaseExpression || semicolon || word)) {
      pop();
      // The word after END names the block just closed. Passed on, the CASE of END CASE would push
      // a new block.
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
      // Set before atStart is read below, so the present token itself counts as the first of a
      // statement.
      statementStart_ = true;
      afterBegin_ = true;
    }
  }
  bool atStart = statementStart_;
  statementStart_ = false;
  if (semicolon) {
    // A head that was still waiting for tokens gets its final verdict here, since no more will
    // come.
    if (innerActive_) decideInner(true);
    if (refusal_) return;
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
      // Step 3 waits for the SQLSTATE literal, 4 for the word after NOT, and 5 follows a complete
      // condition. FOR NOT FOUND, SQLSTATE '02000' SET runs through 4, 5, 2, 3, 5 and then 0,
      // where SET starts the handler's statement.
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
  if (atStart) {
    innerActive_ = true;
    headCount_ = 0;
    headText_.clear();
  }
  if (innerActive_) innerToken(token);
  if (refusal_) return;

  if (afterBegin_ && word && oneOf(token.text, {"NOT", "ATOMIC"})) {
    // afterBegin_ stays set, so both words of BEGIN NOT ATOMIC pass and the token after them still
    // starts a statement.
    statementStart_ = true;
    return;
  }
  afterBegin_ = false;
  if (isPunctToken(token, ':') && labelCandidate_) {
    labelCandidate_ = false;
    // The word before the colon was a label, so the statement proper starts after it: in l1: LOOP
    // the LOOP must count as a start to open its block.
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
    // Both kinds close at END, but only in the statement form does THEN or ELSE lead to a
    // statement; in the expression it leads to a value.
    push(atStart ? Block::CaseStatement : Block::CaseExpression);
  } else if (atStart && sameWord(w, "IF")) {
    // Elsewhere IF is the function or part of IF EXISTS, and has no END of its own.
    push(Block::If);
  } else if (atStart && sameWord(w, "LOOP")) {
    push(Block::Loop);
    // Statements follow LOOP and REPEAT at once, while WHILE and FOR first have a condition or
    // range that ends at DO.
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

void DumpJudge::innerToken(const SqlToken& token) {
  // A statement that the first words do not settle is one the checks
  // here have nothing against.
  if (!storeHeadToken(token)) {
    innerActive_ = false;
    return;
  }
  decideInner(false);
}

void DumpJudge::decideInner(bool ended) {
  headEnded_ = ended;
  headWantedMore_ = false;
  Verdict verdict = parseInner();
  // The whole head is parsed again with each token. A verdict reached while more tokens were
  // wanted is dropped, even a refusal, because a name may simply not have arrived yet.
  if (headWantedMore_) return;
  innerActive_ = false;
  if (verdict == Verdict::Refuse) refuse();
}

DumpJudge::Verdict DumpJudge::parseInner() {
  // A statement inside a stored program runs later, with its DEFINER's
  // rights: accounts, other databases and their tables are never a dump's
  // business, wherever they hide.
  if (at(0).kind != SqlToken::Kind::Word) return Verdict::Accept;
  std::string_view first = text(at(0));
  std::size_t i = 1;
  bool allowed = false;
  // Refuses both a name in a database that is not allowed and tokens that form no name; a
  // statement that ends before the name is accepted.
  auto named = [&] { return isEnd(i) || (tableName(i, allowed) && allowed) ? Verdict::Accept : Verdict::Refuse; };
  if (oneOf(first, {"USE", "INSTALL", "UNINSTALL", "LOAD"})) return Verdict::Refuse;
  if (oneOf(first, {"CREATE", "DROP", "ALTER", "RENAME"})) {
    // In CREATE OR REPLACE TEMPORARY TABLE IF NOT EXISTS t, i goes from 1 to 3 here, to 4 past
    // TEMPORARY, to 5 past TABLE and to 8, where t stands.
    if (isWord(i, "OR") && isWord(i + 1, "REPLACE")) i += 2;
    while (isWord(i, "TEMPORARY") || isWord(i, "ONLINE") || isWord(i, "IGNORE")) ++i;
    if (isWord(i, "USER") || isWord(i, "ROLE") || isWord(i, "DATABASE") || isWord(i, "SCHEMA") || isWord(i, "SERVER"))
      return Verdict::Refuse;
    if (isWord(i, "TABLE") || isWord(i, "TABLES") || isWord(i, "VIEW") || isWord(i, "SEQUENCE")) {
      ++i;
      skipIfExists(i, sameWord(first, "CREATE"));
      return named();
    }
    return Verdict::Accept;
  }
  if (sameWord(first, "SET")) {
    // These forms reach accounts, roles or server-wide settings. SET STATEMENT carries another
    // statement after its FOR, whose start bodyToken would not mark.
    if (isWord(1, "PASSWORD") || isWord(1, "ROLE") || isWord(1, "DEFAULT") || isWord(1, "GLOBAL") ||
        isWord(1, "PERSIST") || isWord(1, "PERSIST_ONLY") || isWord(1, "STATEMENT"))
      return Verdict::Refuse;
    // Each @ is a token of its own, so in SET @@GLOBAL.x the scope is at index 3.
    if (isPunct(1, '@') && isPunct(2, '@') &&
        (isWord(3, "GLOBAL") || isWord(3, "PERSIST") || isWord(3, "PERSIST_ONLY")))
      return Verdict::Refuse;
    return Verdict::Accept;
  }
  if (oneOf(first, {"INSERT", "REPLACE", "UPDATE", "DELETE", "TRUNCATE"})) {
    // Skips what may stand before the table, so INSERT IGNORE INTO t is judged at index 3 and
    // UPDATE t at index 1.
    while (at(i).kind == SqlToken::Kind::Word &&
           oneOf(text(at(i)), {"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "QUICK", "IGNORE", "INTO", "FROM", "TABLE"}))
      ++i;
    return named();
  }
  // A procedure name has the same optional database qualifier as a table, so the same check
  // serves.
  if (sameWord(first, "CALL")) return named();
  return Verdict::Accept;
}

}  // namespace kv
