// Cost of one listing round trip's records: encoding and decoding a BatchMsg
// of 2,000 entries (web-server and photo-archive names, sizes, times, modes,
// links), the wire-name conversions of its names, and the exclude filter
// over its entries. Reports microseconds per batch (best and median).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/channel.hpp"
#include "sync/filter.hpp"
#include "sync/names.hpp"
#include "sync/records.hpp"

using namespace kv;
using Clock = std::chrono::steady_clock;

namespace {

// Builds one synthetic listing from a fixed seed and runs every measurement on it or on names
// taken from it. The batch is encoded once up front to give the decoder its input; its names are
// then turned back into local form, and from these come the wire names and relative paths for the
// later steps. Each step is a small body handed to measure, whose timings report prints. The
// bodies add their results to a shared sum that is printed at the end, so the work cannot be
// optimised away.
constexpr int kEntries = 2000;
constexpr int kRuns = 400;

const char* const kFolders[] = {"var", "www", "html", "wp-content", "uploads", "2023", "05", "themes", "assets",
                                "node_modules", "lodash", "fp", "Dokumente", "Rechnungen", "März", "backup"};
const char* const kStems[] = {"index", "style.min", "README", "IMG_2023", "DSC0", "Übersicht", "config",
                              "functions", "jquery-3.6.0.min", "Rechnung-Kunde", "favicon", "app.bundle"};
const char* const kExtensions[] = {".php", ".css", ".js", ".jpg", ".png", ".pdf", ".html", ".json", ".txt", ".md",
                                   ".gz", ""};

// Adds folders until exactly kEntries entries exist. Times are nanoseconds since the epoch, while
// ages are drawn in whole seconds and scaled up.
BatchMsg makeBatch(std::mt19937_64& rng) {
  BatchMsg batch;
  // Half of the sizes fall below e^9, about 8,100 bytes, with a long tail of large files.
  std::lognormal_distribution<double> size(9.0, 2.5);
  std::uniform_int_distribution<std::int64_t> age(0, 5LL * 365 * 86400);
  const std::int64_t now = 1'735'000'000LL * 1'000'000'000LL;
  int made = 0;
  while (made < kEntries) {
    DirRec dir;
    // Gives 2 to 6 path components.
    int depth = 2 + static_cast<int>(rng() % 5);
    for (int i = 0; i < depth; ++i) dir.path.push_back(toWire(kFolders[rng() % std::size(kFolders)]));
    dir.meta = DirMeta{now - age(rng) * 1'000'000'000LL, 0755, 33, 33};
    // A folder gets 20 to 79 entries, but the last one only what is missing: with 1,990 made, at
    // most 10.
    int count = std::min(kEntries - made, 20 + static_cast<int>(rng() % 60));
    for (int i = 0; i < count; ++i, ++made) {
      Entry e;
      // One draw decides both owner and kind. Of 100 values, 85 give plain files, 10 folders, 4
      // links and 1 a file whose name is not valid UTF-8; values below 80 belong to uid 33, so
      // every folder and link here belongs to uid 1000.
      unsigned pick = static_cast<unsigned>(rng() % 100);
      std::string name = std::string(kStems[rng() % std::size(kStems)]) + "_" + std::to_string(rng() % 100000) +
                         kExtensions[rng() % std::size(kExtensions)];
      // The last term adds a fraction of a second, so the times are not all whole seconds.
      e.mtime = now - age(rng) * 1'000'000'000LL + static_cast<std::int64_t>(rng() % 1'000'000'000);
      e.uid = pick < 80 ? 33 : 1000;
      e.gid = e.uid;
      if (pick < 85) {
        e.kind = EntryKind::File;
        e.size = static_cast<std::int64_t>(size(rng));
        e.mode = 0644;
      } else if (pick < 95) {
        e.kind = EntryKind::Dir;
        e.mode = 0755;
        // The index keeps folder names within one directory apart, as the list of base names is
        // short.
        name = kFolders[rng() % std::size(kFolders)] + std::to_string(i);
      } else if (pick < 99) {
        e.kind = EntryKind::Link;
        e.mode = 0777;
        e.target = toWire("../../shared/" + name);
      } else {
        e.kind = EntryKind::File;
        e.size = 4096;
        e.mode = 0600;
        name += "\xff";  // a Latin-1 name from an old archive
      }
      // Converted only here, after the branches above have settled the name.
      e.name = toWire(name);
      dir.entries.push_back(std::move(e));
    }
    batch.dirs.push_back(std::move(dir));
  }
  batch.users = {{33, "www-data"}, {1000, "anna"}};
  batch.groups = batch.users;
  return batch;
}

// Both values are in microseconds per call of the body.
struct Timing {
  double best = 0;
  double median = 0;
};

// The first 20 calls are not timed. With 400 sorted samples the median is the one at index 200,
// the upper of the two middle values.
template <class Body>
Timing measure(Body&& body) {
  std::vector<double> micros;
  micros.reserve(kRuns);
  for (int i = 0; i < 20; ++i) body();  // warm caches and allocators
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    body();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return {micros.front(), micros[micros.size() / 2]};
}

void report(const char* what, Timing t) {
  std::printf("  %-44s best %8.1f us   median %8.1f us\n", what, t.best, t.median);
}

}  // namespace

int main() {
  std::mt19937_64 rng(42);
  BatchMsg batch = makeBatch(rng);
  std::string payload = json::encode(batch);
  std::printf("BatchMsg: %zu folders, %d entries, %zu bytes of JSON\n", batch.dirs.size(), kEntries, payload.size());

  // Cleared for each run but keeping its capacity, so later runs do not pay for growing it.
  std::string buffer;  // reused, as the channel reuses its encode buffer
  std::size_t sink = 0;
  report("encode (reused buffer)", measure([&] {
           buffer.clear();
           json::encodeInto(buffer, batch);
           sink += buffer.size();
         }));
  report("decode", measure([&] {
           auto decoded = decode<BatchMsg>(payload);
           if (!decoded) std::abort();
           sink += decoded->dirs.size();
         }));

  // Filled in the same order as rels further down; the filter runs rely on index i meaning the
  // same entry in both.
  std::vector<std::string> names;
  for (const auto& dir : batch.dirs)
    for (const auto& e : dir.entries) names.push_back(fromWire(e.name).value());
  report("toWire, 2,000 names", measure([&] {
           for (const auto& n : names) sink += toWire(n).size();
         }));
  std::vector<std::string> wires;
  for (const auto& n : names) wires.push_back(toWire(n));
  report("localName, 2,000 names", measure([&] {
           for (const auto& w : wires) sink += localName(w, PathSystem::Posix)->size();
         }));
  report("uniqueWinName, 2,000 names", measure([&] {
           // A new set for each run, so names from the run before do not count as taken.
           UsedNames used;
           for (const auto& n : names) sink += uniqueWinName(n, used).size();
         }));
  std::vector<std::string> rels;
  for (const auto& dir : batch.dirs) {
    // Joins the components with a trailing slash, so var and www give "var/www/" and the entry's
    // name follows directly.
    std::string base;
    for (const auto& p : dir.path) base += p + "/";
    for (const auto& e : dir.entries) rels.push_back(base + fromWire(e.name).value());
  }
  auto filter = newFilter({"*.log", "node_modules/", "/var/cache", "**/tmp/*.bak", std::string(kDefaultExcludePattern)},
                          defaultAnchored("/", PathSystem::Posix), false)
                    .value();
  report("Filter::excluded, 2,000 entries", measure([&] {
           // Adds 1 for each excluded entry.
           for (std::size_t i = 0; i < names.size(); ++i) sink += filter.excluded(names[i], rels[i]);
         }));
  // The last argument turns on matching without regard to case, and the patterns are anchored at a
  // Windows root, while names and paths stay those of the run above.
  auto caseless = newFilter({"*.LOG", "Thumbs.db", "/Temp"}, defaultAnchored("C:\\", PathSystem::Windows), true).value();
  report("Filter::excluded, case-insensitive", measure([&] {
           for (std::size_t i = 0; i < names.size(); ++i) sink += caseless.excluded(names[i], rels[i]);
         }));
  std::printf("(%zu)\n", sink % 10);
  return 0;
}
