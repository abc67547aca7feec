// The parts of the process layer that are pure logic: exit status texts,
// Windows command-line quoting and environment merging.
#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "sys/process.hpp"

namespace kv {

namespace {

// Under IgnoreCase "Path" and "PATH" are one name; only ASCII letters are folded. The sizes are
// compared first because std::equal reads as many characters from b as a has.
bool sameName(std::string_view a, std::string_view b, EnvNames names) {
  if (names == EnvNames::CaseSensitive) return a == b;
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// Gives nullptr for a number not listed, which ExitStatus::text() then shows bare, as in "signal
// 8".
const char* signalName(int sig) {
  switch (sig) {
    case 1: return "hangup";
    case 2: return "interrupt";
    case 6: return "aborted";
    case 9: return "killed";
    case 11: return "segmentation fault";
    case 13: return "broken pipe";
    case 15: return "terminated";
    default: return nullptr;
  }
}

}  // namespace

void TailBuf::write(std::string_view bytes) {
  buffer_.append(bytes);
  // Cutting well below the limit saves shifting the buffer on every small write: 3900 bytes plus
  // 200 make 4100, so the first 1100 go and 3000 stay.
  if (buffer_.size() > kLimit) buffer_.erase(0, buffer_.size() - kKeep);
}

std::string TailBuf::text() const {
  constexpr std::size_t kLines = 6;
  // The cut in write() may split a character, hence the repair. The views in `lines` point into
  // `repaired`, which must outlive them.
  std::string repaired = repairUtf8(buffer_);
  std::string_view rest = trimSpace(repaired);
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Dropped before counting, so these lines take none of the six places.
    if (line.empty() || line.find("Using a password on the command line") != std::string_view::npos) continue;
    lines.push_back(line);
  }
  std::string out;
  std::size_t first = lines.size() > kLines ? lines.size() - kLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return out;
}

ErrorTail::ErrorTail(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {
  std::promise<void> done;
  done_ = done.get_future();
  if (!stream_) {
    done.set_value();
    return;
  }
  thread_ = std::thread([this, done = std::move(done)]() mutable {
    char buf[4096];
    while (true) {
      auto n = stream_->readSome(buf);
      // A read error ends the collecting like the end of the stream does; the tail so far is kept.
      if (!n || *n == 0) break;
      tail_.write(std::string_view(buf, *n));
    }
    done.set_value();
  });
}

// Destroying a joinable std::thread ends the program, so the destructor joins too, closing a
// stream that is still being read without any grace.
ErrorTail::~ErrorTail() { (void)finish(std::chrono::milliseconds(0)); }

// The join comes before tail_ is read, so the buffer needs no lock. A second call finds nothing to
// join and just returns the text.
std::string ErrorTail::finish(std::chrono::milliseconds grace) {
  if (thread_.joinable()) {
    if (done_.wait_for(grace) != std::future_status::ready) stream_->close();
    thread_.join();
  }
  return tail_.text();
}

std::string ExitStatus::text() const {
  if (signal != 0) {
    const char* name = signalName(signal);
    return name ? fmt::format("signal {} ({})", signal, name) : fmt::format("signal {}", signal);
  }
  return fmt::format("exit status {}", code);
}

std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0) line += ' ';
    // An empty argument must be quoted, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    // Backslashes are literal except before a quote, where each one must be
    // doubled; a closing quote follows the argument, so trailing ones too.
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // Two per pending backslash plus one to escape the quote: \" in the argument becomes \\\"
        // on the line.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    // Without the doubling, the last backslash of "a b\" would escape the closing quote.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

// Overridden entries are first dropped from the base, then the overrides are appended, so a
// replaced variable moves to the end.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::pair<std::string, std::string>>& overrides,
                                          EnvNames names) {
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  for (const auto& entry : base) {
    // Windows keeps per-drive folders as "=C:=C:\..."; the name then starts
    // after the leading "=".
    std::size_t eq = entry.find('=', entry.starts_with('=') ? 1 : 0);
    if (eq != std::string::npos) {
      std::string_view name(entry.data(), eq);
      bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                  [&](const auto& o) { return sameName(o.first, name, names); });
      if (replaced) continue;
    }
    out.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    // A name given twice: the later value wins.
    std::string entry = name + "=" + value;
    // Base entries of this name are gone by now, so a match is an earlier override: A=1 then A=2
    // leaves a single A=2 in the first one's place.
    auto same = std::find_if(out.begin(), out.end(), [&](const std::string& e) {
      std::size_t eq = e.find('=', e.starts_with('=') ? 1 : 0);
      return eq != std::string::npos && sameName(std::string_view(e.data(), eq), name, names);
    });
    if (same != out.end()) *same = std::move(entry);
    else out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace kv
