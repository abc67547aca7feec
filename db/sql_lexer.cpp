#include "db/sql_lexer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"

namespace kv {

namespace {

// Enough to decide anything but a DELIMITER line.
constexpr std::size_t kLookahead = 16;
// A DELIMITER command line is short; a longer one is not the plain form.
constexpr std::size_t kCommandLine = 256;

// The clients' and the server's blanks, apart from the line feed.
bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool isSpace(unsigned char c) { return isBlank(c) || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes of unquoted names and keywords; every byte of a multi-byte UTF-8
// character is one, so such characters never split a word.
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c >= 0x80;
  return table;
}();

// The bytes that end a plain run inside a string: its quote, a backslash,
// a line feed, a zero byte and, inside a versioned comment, the comment marks.
struct StringStops {
  std::array<bool, 256> plain{}, inComment{};
};
constexpr std::array<StringStops, 3> kStringStops = [] {
  std::array<StringStops, 3> all{};
  const char quotes[3] = {'\'', '"', '`'};
  for (int i = 0; i < 3; ++i) {
    for (unsigned char c : {static_cast<unsigned char>(quotes[i]), static_cast<unsigned char>('\\'),
                            static_cast<unsigned char>('\n'), static_cast<unsigned char>(0)}) {
      all[i].plain[c] = true;
      all[i].inComment[c] = true;
    }
    all[i].inComment['*'] = true;
    all[i].inComment['/'] = true;
  }
  return all;
}();

const std::array<bool, 256>& stringStops(char quote, bool inComment) {
  const StringStops& stops = kStringStops[quote == '\'' ? 0 : quote == '"' ? 1 : 2];
  return inComment ? stops.inComment : stops.plain;
}

// Data (long strings, hexadecimal blobs) is most of a dump, so the two
// scans over it take sixteen bytes a step where the processor can, and
// eight table lookups a step elsewhere.

#if defined(__SSE2__)
// The first byte from p that is a, b, c or d, or end.
const char* findAny(const char* p, const char* end, char a, char b, char c, char d) {
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c), vd = _mm_set1_epi8(d);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, vc), _mm_cmpeq_epi8(v, vd)));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  while (p < end && *p != a && *p != b && *p != c && *p != d) ++p;
  return p;
}

// The first byte from p that is not one of names (kWordBytes), or end.
const char* skipWordBytes(const char* p, const char* end) {
  const __m128i below0 = _mm_set1_epi8('0' - 1), above9 = _mm_set1_epi8('9' + 1);
  const __m128i belowA = _mm_set1_epi8('a' - 1), aboveZ = _mm_set1_epi8('z' + 1);
  const __m128i caseBit = _mm_set1_epi8(0x20), underscore = _mm_set1_epi8('_'), dollar = _mm_set1_epi8('$');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes from 0x80 compare as negative: only their sign bit counts them.
    const __m128i lower = _mm_or_si128(v, caseBit);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, belowA), _mm_cmpgt_epi8(aboveZ, lower));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below0), _mm_cmpgt_epi8(above9, v));
    const __m128i word = _mm_or_si128(_mm_or_si128(letter, digit),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, underscore), _mm_cmpeq_epi8(v, dollar)));
    const int mask = _mm_movemask_epi8(word) | _mm_movemask_epi8(v);
    if (mask != 0xffff) return p + __builtin_ctz(static_cast<unsigned>(~mask));
    p += 16;
  }
  while (p < end && kWordBytes[static_cast<unsigned char>(*p)]) ++p;
  return p;
}
#endif

// The first byte from p on whose entry in the table differs from `value`.
const char* skipWhile(const char* p, const char* end, const std::array<bool, 256>& table, bool value) {
  auto at = [&](std::size_t i) { return table[static_cast<unsigned char>(p[i])]; };
  if (value) {
    while (end - p >= 8 && (at(0) & at(1) & at(2) & at(3) & at(4) & at(5) & at(6) & at(7))) p += 8;
  } else {
    while (end - p >= 8 && !(at(0) | at(1) | at(2) | at(3) | at(4) | at(5) | at(6) | at(7))) p += 8;
  }
  while (p < end && table[static_cast<unsigned char>(*p)] == value) ++p;
  return p;
}

bool startsWithWord(std::string_view text, std::string_view lowerWord) {
  if (text.size() < lowerWord.size()) return false;
  for (std::size_t i = 0; i < lowerWord.size(); ++i)
    if (lowerAscii(text[i]) != lowerWord[i]) return false;
  return true;
}

}  // namespace

ServerDialect parseServerVersion(std::string_view text) {
  ServerDialect dialect;
  dialect.mariadb = text.find("MariaDB") != std::string_view::npos;
  // MariaDB once reported itself behind a fake MySQL 5.5.5 for old clients.
  if (dialect.mariadb && text.starts_with("5.5.5-")) text.remove_prefix(6);
  unsigned long parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    std::size_t start = i;
    while (i < text.size() && isDigit(static_cast<unsigned char>(text[i])) && i - start < 3)
      parts[part] = parts[part] * 10 + static_cast<unsigned long>(text[i++] - '0');
    if (i == start) return ServerDialect{dialect.mariadb, 0};
    if (part < 2) {
      if (i >= text.size() || text[i] != '.') return ServerDialect{dialect.mariadb, 0};
      ++i;
    }
  }
  if (parts[1] > 99 || parts[2] > 99) return ServerDialect{dialect.mariadb, 0};
  dialect.version = parts[0] * 10000 + parts[1] * 100 + parts[2];
  return dialect;
}

SqlStreamLexer::SqlStreamLexer(SqlLexerSink& sink, ServerDialect dialect) : sink_(sink), dialect_(dialect) {
  text_.reserve(kTokenText);
  excerpt_.reserve(kExcerpt);
  carry_.reserve(2 * kCommandLine + kLookahead);
}

void SqlStreamLexer::setModes(Tri noBackslashEscapes, Tri ansiQuotes) {
  noBackslashEscapes_ = noBackslashEscapes;
  ansiQuotes_ = ansiQuotes;
}

void SqlStreamLexer::restartExcerpt() {
  excerpt_.clear();
  excerptOpen_ = true;
}

void SqlStreamLexer::feed(std::string_view bytes) {
  if (stopped_ || bytes.empty()) return;
  if (!carry_.empty()) {
    // The held-back bytes are decided together with the first new ones; no
    // decision looks further ahead than this.
    std::size_t held = carry_.size();
    std::size_t take = std::min(bytes.size(), kCommandLine + kLookahead);
    carry_.append(bytes.data(), take);
    const char* start = carry_.data();
    const char* stop = process(start, start + carry_.size(), false);
    std::size_t used = static_cast<std::size_t>(stop - start);
    if (stopped_) return;
    if (used < held) {
      // Still undecided: all new bytes are in the carry.
      carry_.erase(0, used);
      return;
    }
    carry_.clear();
    bytes.remove_prefix(used - held);
  }
  const char* start = bytes.data();
  const char* stop = process(start, start + bytes.size(), false);
  if (!stopped_) carry_.assign(stop, static_cast<std::size_t>(bytes.data() + bytes.size() - stop));
}

void SqlStreamLexer::finish() {
  if (stopped_) return;
  std::string rest = std::move(carry_);
  carry_.clear();
  process(rest.data(), rest.data() + rest.size(), true);
  if (stopped_) return;
  if (state_ == State::Word) {
    state_ = State::Code;
    emitText(wordIsNumber_ ? SqlToken::Kind::Number : SqlToken::Kind::Word);
  }
  // In batch mode the client sends what it still holds when its input ends.
  if (!stopped_) sink_.clientStatementEnd();
}

bool SqlStreamLexer::mayEndCharacter(const char* q) const {
  const auto before = static_cast<unsigned char>(q > bufferStart_ ? q[-1] : lastByte_);
  return charsetSafe_ != Tri::Yes && before >= 0x80;
}

const char* SqlStreamLexer::process(const char* p, const char* end, bool final) {
  bufferStart_ = p;
  while (p < end && !stopped_) {
    const char* next = p;
    switch (state_) {
      case State::Code: next = code(p, end, final); break;
      case State::Word: next = word(p, end, final); break;
      case State::String: next = string(p, end, final); break;
      case State::MlComment: next = mlComment(p, end, final); break;
      case State::LineComment: next = lineComment(p, end, final); break;
    }
    if (needMore_) {
      needMore_ = false;
      break;
    }
    p = next;
  }
  if (stopped_) extendExcerpt(haltAt_ ? haltAt_ : p, end);
  if (p > bufferStart_) lastByte_ = static_cast<unsigned char>(p[-1]);
  return p;
}

void SqlStreamLexer::extendExcerpt(const char* p, const char* end) {
  // The rest of the refused statement on its line, as far as it is at hand.
  if (p < end && excerpt_.size() < kExcerpt && !excerptExtended_) {
    excerptExtended_ = true;
    const char* stop = p;
    while (stop < end && *stop != '\n' && *stop != ';') ++stop;
    excerpt_.append(p, std::min(static_cast<std::size_t>(stop - p), kExcerpt - excerpt_.size()));
  }
}

void SqlStreamLexer::countLine(std::size_t n) {
  lineLength_ += n;
  if (lineLength_ > kLineLimit) sink_.unclear(Unclear::LongLine);
}

void SqlStreamLexer::startStatementByte() { bufferEmpty_ = false; }

void SqlStreamLexer::capture(const char* p, std::size_t n) {
  // Past the first bytes of a statement there is nothing to keep.
  if (statementHeadLength_ >= 9 && excerpt_.size() >= kExcerpt) return;
  // What the client collects of its next statement: one that begins with
  // the word DELIMITER is a command to the client, not to the server.
  for (std::size_t i = 0; i < n && statementHeadLength_ < 9; ++i) {
    if (lowerAscii(p[i]) != "delimiter"[statementHeadLength_]) {
      statementHeadLength_ = 10;
      break;
    }
    if (++statementHeadLength_ == 9) sink_.unclear(Unclear::DelimiterCommand);
  }
  if (excerpt_.size() >= kExcerpt) return;
  if (excerpt_.empty()) {
    while (n > 0 && isSpace(static_cast<unsigned char>(*p))) {
      ++p;
      --n;
    }
  }
  excerpt_.append(p, std::min(n, kExcerpt - excerpt_.size()));
}

void SqlStreamLexer::appendText(const char* p, std::size_t n) {
  std::size_t room = kTokenText - text_.size();
  if (n > room) {
    textCut_ = true;
    n = room;
  }
  text_.append(p, n);
}

void SqlStreamLexer::emit(SqlToken::Kind kind, char punct) {
  if (region_ == Region::Skip) return;
  if (detail_ == Detail::WordsAndSemicolons && !(kind == SqlToken::Kind::Punct && punct == ';')) return;
  SqlToken token;
  token.kind = kind;
  token.punct = punct;
  sink_.token(token);
}

void SqlStreamLexer::emitText(SqlToken::Kind kind) {
  if (region_ == Region::Skip) return;
  if (detail_ == Detail::WordsAndSemicolons && kind != SqlToken::Kind::Word) return;
  SqlToken token;
  token.kind = kind;
  token.text = text_;
  token.cut = textCut_;
  sink_.token(token);
}

bool SqlStreamLexer::delimiterAt(const char* p, const char* end, bool final, bool& match) {
  match = false;
  if (*p != delimiter_[0]) return true;
  std::size_t n = delimiter_.size();
  if (static_cast<std::size_t>(end - p) < n) {
    if (final) return true;
    needMore_ = true;
    return false;
  }
  match = std::memcmp(p, delimiter_.data(), n) == 0;
  return true;
}

const char* SqlStreamLexer::code(const char* p, const char* end, bool final) {
  const auto c = static_cast<unsigned char>(*p);
  if (lineStart_) {
    if (isBlank(c)) {
      countLine(1);
      return p + 1;
    }
    lineStart_ = false;
    // The client looks for its DELIMITER command at the start of a line
    // when it holds nothing of a statement.
    if (bufferEmpty_ && region_ == Region::None && (c == 'd' || c == 'D')) {
      const char* next = delimiterCommand(p, end, final);
      if (needMore_) lineStart_ = true;
      if (next != p || needMore_ || stopped_) return next;
    }
  }
  bool atDelimiter = false;
  if (!delimiterAt(p, end, final, atDelimiter)) return p;
  if (atDelimiter) {
    if (region_ != Region::None) {
      sink_.unclear(Unclear::DelimiterInComment);
      haltAt_ = p;
      return end;
    }
    countLine(delimiter_.size());
    bufferEmpty_ = true;
    statementHeadLength_ = 0;
    sink_.clientStatementEnd();
    return p + delimiter_.size();
  }
  if (c == '\n') {
    lineLength_ = 0;
    lineStart_ = true;
    if (!bufferEmpty_) capture(p, 1);
    return p + 1;
  }
  if (isBlank(c)) {
    countLine(1);
    if (!bufferEmpty_) capture(p, 1);
    return p + 1;
  }
  switch (c) {
    case 0:
      sink_.unclear(Unclear::ZeroByte);
      haltAt_ = p;
      return end;
    case '\\': {
      // The command with its argument, for the message.
      const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      const char* lineEnd = newline ? static_cast<const char*>(newline) : end;
      capture(p, static_cast<std::size_t>(lineEnd - p));
      excerptExtended_ = true;
      sink_.clientCommand();
      haltAt_ = p;
      return end;
    }
    case '\'':
    case '"':
    case '`':
      if (c == '`' && mayEndCharacter(p)) {
        sink_.unclear(Unclear::CharacterSet);
        haltAt_ = p;
        return end;
      }
      startStatementByte();
      capture(p, 1);
      countLine(1);
      quote_ = static_cast<char>(c);
      text_.clear();
      textCut_ = false;
      state_ = State::String;
      return p + 1;
    case '#':
      countLine(1);
      state_ = State::LineComment;
      return p + 1;
    case '-': {
      if (static_cast<std::size_t>(end - p) < 3 && !final) {
        needMore_ = true;
        return p;
      }
      if (p + 1 < end && p[1] == '-') {
        const auto third = static_cast<unsigned char>(p + 2 < end ? p[2] : '\n');
        if (isSpace(third)) {
          countLine(2);
          state_ = State::LineComment;
          return p + 2;
        }
        // At the start of a statement MariaDB's client takes any "--" for a
        // comment and MySQL's does not; the server takes "--" before a
        // control character for one and the clients do not.
        if (bufferEmpty_ || third < 0x20 || third == 0x7f) {
          sink_.unclear(Unclear::CommentMarks);
          haltAt_ = p;
          return end;
        }
      }
      break;
    }
    case '/': {
      if (static_cast<std::size_t>(end - p) < 4 && !final) {
        needMore_ = true;
        return p;
      }
      if (p + 1 < end && p[1] == '*') {
        const char third = p + 2 < end ? p[2] : 0;
        const char fourth = p + 3 < end ? p[3] : 0;
        if (third == '!' || (third == 'M' && fourth == '!')) return versionedComment(p, end, final);
        if (third == '+') {
          sink_.unclear(Unclear::OptimizerHint);
          haltAt_ = p;
          return end;
        }
        if (region_ != Region::None) {
          sink_.unclear(Unclear::NestedComment);
          haltAt_ = p;
          return end;
        }
        // The client drops the comment; the server sees a blank.
        countLine(2);
        state_ = State::MlComment;
        return p + 2;
      }
      break;
    }
    case '*':
      if (region_ != Region::None) {
        if (static_cast<std::size_t>(end - p) < 2 && !final) {
          needMore_ = true;
          return p;
        }
        if (p + 1 < end && p[1] == '/') {
          capture(p, 2);
          countLine(2);
          region_ = Region::None;
          return p + 2;
        }
      }
      break;
    default:
      if (kWordBytes[c]) {
        startStatementByte();
        wordIsNumber_ = isDigit(c);
        text_.clear();
        textCut_ = false;
        state_ = State::Word;
        return p;
      }
      break;
  }
  startStatementByte();
  capture(p, 1);
  countLine(1);
  emit(SqlToken::Kind::Punct, static_cast<char>(c));
  return p + 1;
}

const char* SqlStreamLexer::word(const char* p, const char* end, bool final) {
  // A delimiter may begin with '$', which is also part of names: the client
  // ends the statement there all the same.
  const bool dollarDelimiter = delimiter_[0] == '$';
  const char* q = p;
  bool ends = false;
  if (!dollarDelimiter) {
#if defined(__SSE2__)
    q = skipWordBytes(q, end);
#else
    q = skipWhile(q, end, kWordBytes, true);
#endif
    ends = q < end;
  }
  while (dollarDelimiter && q < end) {
    const auto c = static_cast<unsigned char>(*q);
    if (!kWordBytes[c]) {
      ends = true;
      break;
    }
    if (c == '$') {
      if (static_cast<std::size_t>(end - q) < delimiter_.size()) {
        if (!final) break;
      } else if (std::memcmp(q, delimiter_.data(), delimiter_.size()) == 0) {
        ends = true;
        break;
      }
    }
    ++q;
  }
  const std::size_t n = static_cast<std::size_t>(q - p);
  if (region_ != Region::Skip && (!wordIsNumber_ || detail_ == Detail::All)) appendText(p, n);
  capture(p, n);
  countLine(n);
  if (!ends) {
    // More may follow; a '$' that might begin the delimiter waits for the
    // bytes after it.
    if (q < end) needMore_ = q == p;
    return q;
  }
  state_ = State::Code;
  emitText(wordIsNumber_ ? SqlToken::Kind::Number : SqlToken::Kind::Word);
  return q;
}

const char* SqlStreamLexer::string(const char* p, const char* end, bool final) {
  const auto& stops = stringStops(quote_, region_ != Region::None);
  const char* q = p;
#if defined(__SSE2__)
  if (region_ == Region::None) q = findAny(q, end, quote_, '\\', '\n', 0);
  else q = skipWhile(q, end, stops, false);
#else
  q = skipWhile(q, end, stops, false);
#endif
  if (q > p) {
    const std::size_t n = static_cast<std::size_t>(q - p);
    if (wantText()) appendText(p, n);
    capture(p, n);
    countLine(n);
    return q;
  }
  const auto c = static_cast<unsigned char>(*q);
  if (c == '\n') {
    if (wantText()) appendText(q, 1);
    capture(q, 1);
    lineLength_ = 0;
    return q + 1;
  }
  if (c == 0) {
    sink_.unclear(Unclear::ZeroByte);
    haltAt_ = p;
    return end;
  }
  if (static_cast<std::size_t>(end - q) < 2 && !final) {
    needMore_ = true;
    return q;
  }
  const char next = q + 1 < end ? q[1] : 0;
  if ((c == '\\' || c == '`') && mayEndCharacter(q)) {
    sink_.unclear(Unclear::CharacterSet);
    haltAt_ = p;
    return end;
  }
  if (c == '*' || c == '/') {
    // Some readers take a versioned comment to end at the first "*/",
    // whatever quotes lie before it.
    if ((c == '*' && next == '/') || (c == '/' && next == '*')) {
      sink_.unclear(Unclear::SkippedCommentQuote);
      haltAt_ = p;
      return end;
    }
  } else if (c == '\\') {
    if (quote_ == '`') {
      // Backticks know no escapes, but older clients read \` as one.
      if (next == '`') {
        sink_.unclear(Unclear::BacktickBackslash);
        haltAt_ = p;
        return end;
      }
    } else if ((quote_ == '"' && ansiQuotes_ != Tri::No) || noBackslashEscapes_ == Tri::Unknown) {
      sink_.unclear(Unclear::BackslashMode);
      haltAt_ = p;
      return end;
    } else if (noBackslashEscapes_ == Tri::No) {
      if (next == 0) {
        sink_.unclear(Unclear::ZeroByte);
        haltAt_ = p;
        return end;
      }
      if (region_ != Region::None && (next == '*' || next == '/')) {
        sink_.unclear(Unclear::SkippedCommentQuote);
        haltAt_ = p;
        return end;
      }
      if (wantText()) appendText(q + 1, 1);
      capture(q, 2);
      if (next == '\n') lineLength_ = 0;
      else countLine(2);
      return q + 2;
    }
  } else if (c == static_cast<unsigned char>(quote_)) {
    if (next == quote_) {
      // A doubled quote stands for itself.
      if (wantText()) appendText(q, 1);
      capture(q, 2);
      countLine(2);
      return q + 2;
    }
    capture(q, 1);
    countLine(1);
    state_ = State::Code;
    emitText(quote_ == '\'' ? SqlToken::Kind::SingleQuoted
                            : quote_ == '"' ? SqlToken::Kind::DoubleQuoted : SqlToken::Kind::BackQuoted);
    return q + 1;
  }
  if (wantText()) appendText(q, 1);
  capture(q, 1);
  countLine(1);
  return q + 1;
}

const char* SqlStreamLexer::mlComment(const char* p, const char* end, bool final) {
  const char* q = p;
  while (q < end && *q != '*' && *q != '\n') ++q;
  if (q > p) {
    countLine(static_cast<std::size_t>(q - p));
    return q;
  }
  if (*q == '\n') {
    lineLength_ = 0;
    return q + 1;
  }
  if (static_cast<std::size_t>(end - q) < 2 && !final) {
    needMore_ = true;
    return q;
  }
  countLine(1);
  if (q + 1 < end && q[1] == '/') {
    countLine(1);
    state_ = State::Code;
    return q + 2;
  }
  return q + 1;
}

const char* SqlStreamLexer::lineComment(const char* p, const char* end, bool final) {
  const char* q = p;
  if (region_ == Region::None) {
    const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    q = newline ? static_cast<const char*>(newline) : end;
  } else {
    // The client drops the rest of the line; a client that knows no line
    // comments inside a versioned comment would end the comment at a "*/"
    // in it.
    while (q < end && *q != '\n' && *q != '*') ++q;
    if (q < end && *q == '*') {
      if (q + 1 == end && !final) {
        if (q == p) needMore_ = true;
        else countLine(static_cast<std::size_t>(q - p));
        return q;
      }
      if (q + 1 < end && q[1] == '/') {
        sink_.unclear(Unclear::NestedComment);
        haltAt_ = q;
        return end;
      }
      countLine(static_cast<std::size_t>(q + 1 - p));
      return q + 1;
    }
  }
  countLine(static_cast<std::size_t>(q - p));
  if (q == end) return q;
  state_ = State::Code;
  lineLength_ = 0;
  lineStart_ = true;
  return q + 1;
}

const char* SqlStreamLexer::delimiterCommand(const char* p, const char* end, bool final) {
  const std::size_t available = std::min(static_cast<std::size_t>(end - p), kCommandLine);
  std::string_view head(p, available);
  const std::size_t known = std::min<std::size_t>(available, 9);
  if (!startsWithWord(head.substr(0, known), std::string_view("delimiter").substr(0, known))) return p;
  std::size_t newline = head.find('\n');
  if (newline == std::string_view::npos) {
    if (available == kCommandLine) {
      sink_.unclear(Unclear::DelimiterCommand);
      haltAt_ = p;
      return end;
    }
    if (!final) {
      needMore_ = true;
      return p;
    }
    newline = available;
  }
  std::string_view line = head.substr(0, newline);
  if (!startsWithWord(line, "delimiter")) return p;
  // The plain form only: the word, blanks, an unquoted delimiter of ';',
  // '$' or '|' (with the carriage return that the client keeps in binary
  // mode) and nothing after it but blanks.
  auto refuse = [&] {
    sink_.unclear(Unclear::DelimiterCommand);
    haltAt_ = p;
    return end;
  };
  std::string_view rest = line.substr(9);
  if (rest.empty() || !isBlank(static_cast<unsigned char>(rest.front()))) return refuse();
  while (!rest.empty() && isBlank(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  std::size_t argEnd = rest.find(' ');
  std::string_view arg = rest.substr(0, argEnd);
  std::string_view after = argEnd == std::string_view::npos ? std::string_view() : rest.substr(argEnd);
  for (char c : after)
    if (!isBlank(static_cast<unsigned char>(c))) return refuse();
  if (arg.empty() || arg.size() > 15) return refuse();
  for (std::size_t i = 0; i < arg.size(); ++i) {
    const char c = arg[i];
    const bool last = i + 1 == arg.size();
    if (!(c == ';' || c == '$' || c == '|' || (c == '\r' && last && i > 0))) return refuse();
  }
  delimiter_.assign(arg);
  lineLength_ = 0;
  lineStart_ = true;
  return newline < available ? p + newline + 1 : p + newline;
}

const char* SqlStreamLexer::versionedComment(const char* p, const char* end, bool final) {
  const bool mariadbMark = p[2] == 'M';
  const char* digits = p + (mariadbMark ? 4 : 3);
  if (static_cast<std::size_t>(end - digits) < 7 && !final) {
    needMore_ = true;
    return p;
  }
  if (region_ != Region::None) {
    sink_.unclear(Unclear::NestedComment);
    haltAt_ = p;
    return end;
  }
  std::size_t count = 0;
  while (digits + count < end && count < 7 && isDigit(static_cast<unsigned char>(digits[count]))) ++count;
  Region region = Region::Run;
  std::size_t length = static_cast<std::size_t>(digits - p);
  if (count >= 5) {
    if (dialect_.version == 0) {
      sink_.unclear(Unclear::VersionMark);
      haltAt_ = p;
      return end;
    }
    unsigned long version = 0;
    std::size_t versionLength = 5;
    for (std::size_t i = 0; i < 5; ++i) version = version * 10 + static_cast<unsigned long>(digits[i] - '0');
    if (count >= 6) {
      // MySQL reads a sixth digit in some versions and not in others.
      if (!dialect_.mariadb && !mariadbMark) {
        sink_.unclear(Unclear::VersionMark);
        haltAt_ = p;
        return end;
      }
      version = version * 10 + static_cast<unsigned long>(digits[5] - '0');
      versionLength = 6;
    }
    // Galera nodes run 99997 comments that other servers skip.
    if (dialect_.mariadb && version == 99997) {
      sink_.unclear(Unclear::VersionMark);
      haltAt_ = p;
      return end;
    }
    const bool runs = version <= dialect_.version &&
                      (!dialect_.mariadb || mariadbMark || version < 50700 || version > 99999);
    region = runs ? Region::Run : Region::Skip;
    length += versionLength;
  } else if (dialect_.version == 0 && mariadbMark) {
    sink_.unclear(Unclear::VersionMark);
    haltAt_ = p;
    return end;
  }
  // MySQL reads MariaDB's mark as a plain comment.
  if (mariadbMark && !dialect_.mariadb) region = Region::Skip;
  startStatementByte();
  region_ = region;
  capture(p, length);
  countLine(length);
  return p + length;
}

}  // namespace kv
