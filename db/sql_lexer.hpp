// Reads an import stream twice over in one pass: the way the server's client
// program reads it in batch mode with --binary-mode (lines, its delimiter,
// the DELIMITER command, the comments it strips), and the way the server
// then reads what the client sends (quotes under its SQL mode, versioned
// comments it runs or skips for its version). What the server will see comes
// out as tokens; a passage that the two, or clients of different versions,
// could read differently is reported as unclear rather than guessed at.
// It owns no I/O and holds a few hundred bytes whatever the stream; one
// thread feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// The server the stream goes to, as far as versioned comments depend on it.
struct ServerDialect {
  bool mariadb = false;
  unsigned long version = 0;  // 10.11.6 -> 101106, 8.0.36 -> 80036; 0 when unknown
};
// From the text of SELECT VERSION().
[[nodiscard]] ServerDialect parseServerVersion(std::string_view versionText);

// A setting the stream may have changed in a way that cannot be followed.
enum class Tri : unsigned char { No, Yes, Unknown };

struct SqlToken {
  enum class Kind : unsigned char { Word, Number, BackQuoted, SingleQuoted, DoubleQuoted, Punct };
  Kind kind = Kind::Punct;
  char punct = 0;         // for Punct: the character
  std::string_view text;  // words and quoted contents (unescaped), at most kTokenText bytes
  bool cut = false;       // the text was longer than what is kept
};

// Constructs whose reading depends on who reads them.
enum class Unclear : unsigned char {
  ZeroByte,            // the client cuts lines at a backslash before it
  LongLine,            // the client splits lines beyond its buffer
  BacktickBackslash,   // older clients take \` inside backticks as an escape
  BackslashMode,       // a backslash in a string while NO_BACKSLASH_ESCAPES or ANSI_QUOTES may be on
  CommentMarks,        // "--" that the client and the server, or two clients, read differently
  OptimizerHint,       // clients differ on /*+ ... */
  NestedComment,       // a comment inside a versioned comment
  SkippedCommentQuote, // a comment mark in a string inside a versioned comment the server skips
  VersionMark,         // a versioned comment the server may run or skip
  DelimiterInComment,  // the client ends a statement inside a versioned comment
  DelimiterCommand,    // a DELIMITER command other than the plain one
  CharacterSet,        // a character that may end in a quote or backslash in the server's character set
};

// What the lexer reports, in stream order.
class SqlLexerSink {
 public:
  // A token the server reads.
  virtual void token(const SqlToken& token) = 0;
  // The client sends what it has collected: at its delimiter, and once more
  // at the end of the stream.
  virtual void clientStatementEnd() = 0;
  // A backslash command of the client (\! and the like).
  virtual void clientCommand() = 0;
  virtual void unclear(Unclear why) = 0;

 protected:
  ~SqlLexerSink() = default;
};

class SqlStreamLexer {
 public:
  SqlStreamLexer(SqlLexerSink& sink, ServerDialect dialect);

  // Takes the next bytes; any split of the stream gives the same events.
  void feed(std::string_view bytes);
  // The end of the stream.
  void finish();
  // No more events after this (the sink has refused the stream).
  void stop() { stopped_ = true; }

  // Which tokens the sink wants: all, or only words and ';' (statement ends
  // of the server and keywords to watch), which is much cheaper on data.
  enum class Detail : unsigned char { All, WordsAndSemicolons };
  void setDetail(Detail detail) { detail_ = detail; }
  // How the server reads strings from now on.
  void setModes(Tri noBackslashEscapes, Tri ansiQuotes);
  // Whether the server's character set for what it reads next keeps every
  // byte below 0x80 as itself (Yes), or may not (Unknown: a character set
  // such as GBK or SJIS, where a backslash or backtick can end a character).
  void setCharsetSafe(Tri safe) { charsetSafe_ = safe; }
  // The next byte the server reads starts a new statement for excerpt().
  void restartExcerpt();
  // The start of the current statement as it stands in the stream.
  [[nodiscard]] std::string_view excerpt() const { return excerpt_; }

  // The longest line the clients read whole.
  static constexpr std::size_t kLineLimit = std::size_t{512} << 20;
  static constexpr std::size_t kTokenText = 1024;
  static constexpr std::size_t kExcerpt = 120;

 private:
  enum class State : unsigned char { Code, Word, String, MlComment, LineComment };
  enum class Region : unsigned char { None, Run, Skip };

  // Each handler consumes from p and returns where it stopped; it returns p
  // itself with needMore_ set when it must see more bytes to decide.
  const char* process(const char* p, const char* end, bool final);
  const char* code(const char* p, const char* end, bool final);
  const char* word(const char* p, const char* end, bool final);
  const char* string(const char* p, const char* end, bool final);
  const char* mlComment(const char* p, const char* end, bool final);
  const char* lineComment(const char* p, const char* end, bool final);
  const char* delimiterCommand(const char* p, const char* end, bool final);
  const char* versionedComment(const char* p, const char* end, bool final);

  void startStatementByte();
  void extendExcerpt(const char* p, const char* end);
  // Whether the byte before q could begin a character that q ends.
  [[nodiscard]] bool mayEndCharacter(const char* q) const;
  void capture(const char* p, std::size_t n);
  void countLine(std::size_t n);
  void emit(SqlToken::Kind kind, char punct = 0);
  void emitText(SqlToken::Kind kind);
  void appendText(const char* p, std::size_t n);
  [[nodiscard]] bool wantText() const { return region_ != Region::Skip && detail_ == Detail::All; }
  [[nodiscard]] bool delimiterAt(const char* p, const char* end, bool final, bool& match);

  SqlLexerSink& sink_;
  ServerDialect dialect_;
  bool stopped_ = false;
  bool needMore_ = false;
  Detail detail_ = Detail::All;
  Tri noBackslashEscapes_ = Tri::Unknown;
  Tri ansiQuotes_ = Tri::Unknown;
  Tri charsetSafe_ = Tri::Yes;

  State state_ = State::Code;
  Region region_ = Region::None;
  char quote_ = 0;
  bool wordIsNumber_ = false;
  bool lineStart_ = true;     // only blanks so far on this line
  bool bufferEmpty_ = true;   // the client holds nothing of a next statement yet
  std::size_t lineLength_ = 0;
  std::string delimiter_ = ";";
  // The first bytes of the client's next statement: a statement that begins
  // with the word DELIMITER is a command to the client.
  char statementHead_[9] = {};
  std::size_t statementHeadLength_ = 0;

  std::string text_;
  bool textCut_ = false;
  std::string excerpt_;
  bool excerptOpen_ = true;  // the next statement byte starts the excerpt
  bool excerptExtended_ = false;
  const char* haltAt_ = nullptr;  // where a problem was found
  std::string carry_;        // bytes held back until the next feed decides them
  const char* bufferStart_ = nullptr;  // of the bytes process() reads
  unsigned char lastByte_ = 0;         // the last byte of those before them
};

}  // namespace kv
