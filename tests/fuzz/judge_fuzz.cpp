// The judge in front of the import client, with a stream a hostile source
// controls. Input: a byte of choices (MySQL or MariaDB target, named
// databases or none, how to cut the stream), then the stream. What must hold:
// - the verdict does not depend on how the stream is cut into blocks: the
//   same refusal, or none, whole and piece by piece, and a cut only ever
//   shortens the excerpt the message shows;
// - a refusal says it is one, in one of the two texts;
// - the judge's memory stays bounded whatever the stream's size.
#include <string>
#include <string_view>
#include <vector>

#include "core/lang.hpp"
#include "db/dump_judge.hpp"
#include "fuzz/fuzz.hpp"

namespace {

using namespace kv;
using namespace kv::fuzz;

// The judge keeps a head of tokens, a few dozen variables and short texts.
constexpr std::size_t kJudgeMemory = 256 * 1024;

std::string verdictOf(std::string_view stream, const std::vector<std::string>& names, ServerDialect dialect,
                      std::size_t piece) {
  DumpJudge judge(names, dialect);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    if (auto fed = judge.feed(stream.substr(at, piece)); !fed) return fed.error().text();
  }
  auto done = judge.finish();
  return done ? std::string() : done.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  setLang("");
  Choices choices(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint8_t flags = choices.byte();
  const std::string_view stream = choices.rest();
  const ServerDialect dialect = parseServerVersion(flags & 1 ? "8.0.36" : "10.11.6-MariaDB");
  const std::vector<std::string> names =
      flags & 2 ? std::vector<std::string>{} : std::vector<std::string>{"shop", "blog"};
  const std::size_t piece = 1 + (flags >> 2);

  startMeter();
  const std::string whole = verdictOf(stream, names, dialect, stream.size() + 1);
  requireBoundedMemory(stream.size(), kJudgeMemory, "the judge's memory grows with the stream");
  const std::string cut = verdictOf(stream, names, dialect, piece);
  require(whole.empty() == cut.empty(), "the verdict depends on how the stream is cut");
  require(whole.starts_with(cut), "a cut changed the refusal's text");
  require(whole.empty() || whole.starts_with("Der Datenbank-Dump enthält eine nicht erlaubte Anweisung: ") ||
              whole.starts_with("Der Datenbank-Dump enthält eine Stelle, die sich nicht sicher prüfen lässt ("),
          "a refusal without its text");
  return 0;
}
