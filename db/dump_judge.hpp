// Decides, statement by statement as the server will run them, whether an
// import stream is what a dump of the named databases contains, and stops
// it at the first statement that is not: one that creates, drops, alters or
// switches to another database, touches a table of another database, or
// creates, changes or grants to an account; anything a dump never holds
// (client commands, LOAD DATA, prepared statements, server-wide settings);
// and any passage that the client and the server could read differently
// (sql_lexer.hpp). It looks at the first words of each statement, the names
// they touch and the structure of stored programs, never at data, so it
// holds a few kilobytes whatever the stream and costs little per byte.
// Statements inside stored programs run later with their DEFINER's rights;
// where each starts it is checked for accounts, other databases and their
// tables, but dynamic SQL and what the code computes stay out of sight.
// One thread feeds it; it owns no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/sql_lexer.hpp"

namespace kv {

class DumpJudge final : private SqlLexerSink {
 public:
  // databases: the names the import may touch. When empty, the first
  // database that the stream creates, drops, alters or switches to becomes
  // the only one. The system schemas are never allowed.
  DumpJudge(std::vector<std::string> databases, ServerDialect dialect);
  DumpJudge(const DumpJudge&) = delete;
  DumpJudge& operator=(const DumpJudge&) = delete;

  // Looks at the next bytes before they go on to the client. Fails once the
  // stream holds something not allowed, with a text that names it, before
  // the client has received the end of that statement; every later call
  // fails the same way.
  [[nodiscard]] Status feed(std::string_view bytes);
  // The end of the stream, where the client runs what it still holds.
  [[nodiscard]] Status finish();

  static constexpr std::size_t kHeadTokens = 40;
  // Room for the texts of a head's tokens; names are at most 64 characters.
  static constexpr std::size_t kHeadText = 16 * 1024;
  static constexpr std::size_t kVariables = 64;

 private:
  enum class Phase : unsigned char { Head, Quiet, Set, NameList, Routine, ExpectEnd };
  enum class Verdict : unsigned char { NeedMore, Accept, Refuse };
  enum class RoutineKind : unsigned char { Procedure, Function, Trigger, Event };
  enum class Block : unsigned char { Begin, If, CaseStatement, CaseExpression, Loop, While, Repeat, For };
  struct Mode {
    Tri noBackslashEscapes = Tri::Unknown;
    Tri ansiQuotes = Tri::Unknown;
  };
  // What a user variable was set to, as far as it matters here.
  struct Variable {
    std::string name;
    Mode mode;
    Tri safeCharset = Tri::Unknown;
  };
  struct HeadToken {
    SqlToken::Kind kind = SqlToken::Kind::Punct;
    char punct = 0;
    bool cut = false;
    std::size_t offset = 0, length = 0;
  };
  // What an accepted head leads to.
  struct Outcome {
    Phase phase = Phase::Quiet;
    std::size_t consumed = 0;  // head tokens the next phase does not see again
    RoutineKind routine = RoutineKind::Procedure;
    bool runsCode = false;     // may run stored code or set user variables
    bool watchSelect = false;  // does so when a SELECT follows (CREATE TABLE ... SELECT)
    std::optional<std::string> fixDatabase;
    std::optional<std::string> useDatabase;
    bool dropsCurrent = false;
  };

  // SqlLexerSink
  void token(const SqlToken& token) override;
  void clientStatementEnd() override;
  void clientCommand() override;
  void unclear(Unclear why) override;

  void refuse(std::string_view what = {});
  [[nodiscard]] Status verdict();
  void dispatch(const SqlToken& token);
  void endServerStatement(bool clientEnd);
  void resetStatement();

  // The head: the first tokens of a statement, judged again as each comes.
  void headToken(const SqlToken& token);
  bool storeHeadToken(const SqlToken& token);
  void decideHead(bool ended);
  Verdict parseHead(Outcome& out);
  Verdict parseCreate(std::size_t i, Outcome& out);
  Verdict parseAlter(std::size_t i, Outcome& out);
  Verdict parseDrop(std::size_t i, Outcome& out);
  const HeadToken& at(std::size_t i);
  [[nodiscard]] std::string_view text(const HeadToken& token) const;
  bool isWord(std::size_t i, std::string_view upperWord);
  bool isPunct(std::size_t i, char punct);
  bool isName(std::size_t i);
  bool isEnd(std::size_t i);
  // A table-like name, optionally qualified: whether the database it lies in
  // is allowed; i moves past it.
  bool tableName(std::size_t& i, bool& allowed);
  bool skipDefinerClauses(std::size_t& i);
  void skipIfExists(std::size_t& i, bool notExists);
  [[nodiscard]] bool databaseAllowed(const HeadToken& name, std::optional<std::string>* fix);
  [[nodiscard]] bool databaseAllowed(std::string_view name) const;

  // SET, one assignment at a time.
  void setToken(const SqlToken& token);
  void finishAssignment();
  [[nodiscard]] Mode modeOf(std::size_t first, std::size_t count) const;
  [[nodiscard]] Tri charsetOf(std::size_t first, std::size_t count) const;
  // Whether the value's tokens are @@name, @@session.name or @@local.name.
  [[nodiscard]] bool sessionVariable(std::size_t first, std::size_t count, std::string_view upperName) const;
  Variable* variable(std::string_view name);
  [[nodiscard]] const Variable* variable(std::string_view name) const;

  // Further names of DROP TABLE, LOCK TABLES and the like, after each comma.
  void nameListToken(const SqlToken& token);

  // Stored programs: the header, then the body's block structure, so that a
  // ';' that ends the CREATE statement is told from one inside the body.
  void routineToken(const SqlToken& token);
  void bodyToken(const SqlToken& token);
  void innerToken(const SqlToken& token);
  void decideInner(bool ended);
  Verdict parseInner();
  void push(Block block);
  void pop();

  SqlStreamLexer lexer_;
  std::vector<std::string> allowed_;
  bool pinned_ = false;
  std::string currentDatabase_;
  struct Refusal {
    bool unclear = false;
    Unclear why = Unclear::ZeroByte;
    std::string what;
  };
  std::optional<Refusal> refusal_;
  std::optional<Error> error_;

  Mode mode_;                        // as the server reads the next statement
  std::optional<Mode> pendingMode_;  // set by the statement now being read
  bool modeUnsettled_ = false;       // the client still reads with the old one
  Tri charset_ = Tri::Yes;  // the server's character set keeps ASCII as it is
  std::optional<Tri> pendingCharset_;
  // User variables as SET statements left them. A statement that may run
  // stored code (a trigger fires on INSERT) or assigns with := can change
  // any of them behind the judge's back; after it they are unknown.
  std::vector<Variable> variables_;
  bool runsCode_ = false;
  bool watchSelect_ = false;

  Phase phase_ = Phase::Head;
  std::array<HeadToken, kHeadTokens> head_{};
  std::size_t headCount_ = 0;
  std::string headText_;
  bool headWantedMore_ = false;
  bool headEnded_ = false;
  HeadToken endToken_{};

  // SET
  enum class SetPart : unsigned char { Target, AfterTarget, Value, Charset, AfterCharset, Skip };
  SetPart setPart_ = SetPart::Target;
  bool setFirst_ = true;
  int setAts_ = 0;
  bool setScopeNext_ = false;
  bool setUserTarget_ = false;
  std::string setTarget_;
  int setDepth_ = 0;
  bool setValueLong_ = false;
  bool setCharsetTarget_ = false;

  // Name lists
  int listDepth_ = 0;
  bool listExpectName_ = false;
  bool listAfterName_ = false;
  bool listQualified_ = false;
  std::string listFirst_;

  // Stored programs
  enum class Part : unsigned char { Params, Tail, TypeName, TypeRest, TypeArgument, Order, OrderName, Schedule, Body };
  RoutineKind routineKind_ = RoutineKind::Procedure;
  Part part_ = Part::Body;
  int depth_ = 0;  // parentheses in the header
  std::array<Block, 64> blocks_{};
  std::size_t blockCount_ = 0;
  bool statementStart_ = false;
  bool pendingBegin_ = false;
  bool pendingEnd_ = false;
  bool labelCandidate_ = false;
  bool afterBegin_ = false;
  int handlerStep_ = 0;  // 1: after HANDLER, 2: in its conditions
  bool handlerValue_ = false;
  bool innerActive_ = false;  // the head holds a statement inside the body
};

}  // namespace kv
