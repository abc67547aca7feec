/*
 * Sums up what a transfer of a path would cover: counts, sizes, largest files, top folders, file
 * types, databases and problems. scanPath and scanHeld differ only in how they examine and walk
 * the source; both hand a walk function to scanWith, which answers for a missing path or a single
 * file itself. For a folder it builds the filter and feeds each listing of the walk to a Scanner.
 * The Scanner adds to the summary as it goes, and its finish must come after the walk, because it
 * takes over the walk's counters and cuts the tables to their top rows.
 */
#include "sync/scan.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "core/lang.hpp"
#include "core/path.hpp"
#include "sync/filter.hpp"
#include "sync/names.hpp"
#include "sync/walk.hpp"

namespace kv {
namespace {

constexpr std::size_t kLargestCount = 5;
constexpr std::size_t kTopCount = 6;
constexpr std::size_t kTypesCount = 6;
constexpr std::size_t kDatabaseCount = 6;
constexpr std::size_t kProblemCount = 5;
constexpr std::size_t kTopTableKeys = 1'048'576;
constexpr std::size_t kTypeTableKeys = 4'000;
constexpr std::size_t kLongPathCodePoints = 240;
// ".sqlite3" with its 8 bytes still fits; ".download" with 9 counts as no extension.
constexpr std::size_t kLongestExtension = 8;  // bytes, dot included
constexpr auto kProgressInterval = std::chrono::milliseconds(150);

constexpr std::string_view kOtherKey = "(sonstige)";
constexpr std::string_view kRootLabel = "(Quellordner)";

// A path without a separator comes back whole. The backslash separates only for Windows; elsewhere
// it is an ordinary character of a name.
std::string_view baseName(std::string_view path, PathSystem system) {
  auto sep = system == PathSystem::Windows ? path.find_last_of("/\\") : path.rfind('/');
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// Code points, counting every byte that is not valid UTF-8 as one.
std::size_t codePoints(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t cp;
    int len = decodeUtf8(p + i, text.size() - i, cp);
    // The step of one byte after a failed decode also keeps the loop from standing still.
    i += len > 0 ? static_cast<std::size_t>(len) : 1;
  }
  return count;
}

// The kind of database whose data files include this one, or empty.
std::string_view databaseKind(std::string_view name) {
  if (name == "ibdata1") return "MySQL/MariaDB";
  if (name == "PG_VERSION") return "PostgreSQL";
  if (name == "WiredTiger") return "MongoDB";
  auto dot = name.rfind('.');
  // The length test comes first, so that only names with a three-byte ending are lower-cased.
  if (dot != std::string_view::npos && name.size() - dot == 4 && lowerName(name.substr(dot)) == ".mdf")
    return "Microsoft SQL Server";
  return {};
}

// The largest files: at most kLargestCount, largest first, the earlier of
// equal sizes first.
void offerLargest(std::vector<SizedItem>& largest, std::string_view name, std::int64_t size) {
  // A full list turns away a file that only equals its smallest, which keeps the earlier one.
  if (largest.size() == kLargestCount && largest.back().bytes >= size) return;
  // Finds the first item smaller than size, so equals stay in front: 7 offered to 9, 7, 7, 3 goes
  // in before the 3.
  auto at = std::upper_bound(largest.begin(), largest.end(), size,
                             [](std::int64_t s, const SizedItem& item) { return s > item.bytes; });
  largest.insert(at, SizedItem{std::string(name), size, 1});
  if (largest.size() > kLargestCount) largest.pop_back();
}

class Scanner {
 public:
  Scanner(ScanSummary& summary, const ScanOptions& options, const ScanProgressFn& progress)
      : sum_(summary), options_(options), progress_(progress), lastProgress_(std::chrono::steady_clock::now()) {}

  void addListing(const DirListing& listing) {
    // Looked up at the first file and reused for the whole listing, so a folder without files
    // makes no row. The pointer stays good because nothing else is added to topTable_ meanwhile.
    SizedItem* top = nullptr;
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      const Entry& e = listing.entries[i];
      if (e.kind == EntryKind::Link) {
        ++sum_.links;
        continue;
      }
      if (e.kind != EntryKind::File) continue;
      const std::string& rel = listing.rels[i];
      // Split at "/" only, whatever the running system, so a backslash within a name stays part of
      // it.
      std::string_view name = baseName(rel, PathSystem::Posix);
      ++sum_.files;
      sum_.bytes += e.size;
      sum_.newest = std::max(sum_.newest, e.mtime);
      if (!top) top = &topTable_.item(topKey(listing.rel));
      top->bytes += e.size;
      ++top->files;
      typeTable_.add(extensionKey(name), e.size);
      offerLargest(sum_.largest, rel, e.size);
      // Text never has more code points than bytes, so the cheap byte test spares most paths the
      // decoding. 200 letters of two bytes are 400 bytes but 200 code points, and are not counted.
      if (options_.targetWindows && rel.size() > kLongPathCodePoints && codePoints(rel) > kLongPathCodePoints)
        ++sum_.longPaths;
      // The set drops repeats: two .mdf files in one folder give one line. Once it is full, names
      // are no longer examined.
      if (databases_.size() < kDatabaseCount) {
        if (auto kind = databaseKind(name); !kind.empty())
          databases_.insert(fmt::format("{} in {}", kind, listing.rel.empty() ? kRootLabel : listing.rel));
      }
    }
    // Checked once per listing, not per file, so a huge folder reports only at its end. finish
    // reports the last figures regardless of the interval.
    if (progress_) {
      auto now = std::chrono::steady_clock::now();
      if (now - lastProgress_ > kProgressInterval) {
        lastProgress_ = now;
        progress_(sum_.files, sum_.bytes);
      }
    }
  }

  // Only errors are kept, and of these the first kProblemCount; other notes of the walk are
  // dropped here.
  void note(LogLevel level, std::string text) {
    if (level == LogLevel::Error && sum_.problems.size() < kProblemCount) sum_.problems.push_back(std::move(text));
  }

  void finish(const SenderStats& counters) {
    // One folder is taken off the walk's count; the lower bound keeps a walk that counted none
    // from giving -1.
    sum_.dirs = std::max<std::int64_t>(counters.dirs - 1, 0);
    sum_.linksSkip = counters.linksSkipped;
    sum_.specials = counters.specials;
    sum_.junctions = counters.junctions;
    sum_.unreadable = counters.unreadable;
    sum_.excluded = counters.excluded;
    sum_.renamed = counters.renamed;
    sum_.top = topN(topTable_.items(), kTopCount);
    sum_.types = topN(typeTable_.items(), kTypesCount);
    sum_.db.assign(databases_.begin(), databases_.end());
    if (progress_) progress_(sum_.files, sum_.bytes);
  }

 private:
  // The first path element: "a/b/c" and "a" both give "a", so everything below a top folder adds
  // to one row.
  static std::string_view topKey(std::string_view rel) {
    if (rel.empty()) return tr("(Dateien direkt im Ordner)", "(files directly in the folder)");
    return rel.substr(0, rel.find('/'));
  }

  // The summary, options and progress function are only referred to and must outlive the Scanner.
  ScanSummary& sum_;
  const ScanOptions& options_;
  const ScanProgressFn& progress_;
  std::chrono::steady_clock::time_point lastProgress_;
  SizeTable topTable_{kTopTableKeys};
  SizeTable typeTable_{kTypeTableKeys};
  std::set<std::string> databases_;  // sorted, as reported
};

}  // namespace

// Known keys are found first and go on growing in a full table; only new ones fall into the shared
// kOtherKey row. That row comes on top of the limit: with 4000 keys allowed, the table can reach
// 4001 rows.
SizedItem& SizeTable::item(std::string_view key) {
  if (auto it = items_.find(key); it != items_.end()) return it->second;
  if (items_.size() >= maxKeys_) key = kOtherKey;
  auto [it, added] = items_.try_emplace(std::string(key));
  if (added) it->second.name = it->first;
  return it->second;
}

// Sorts pointers and copies just the rows returned. Equal sizes are ordered by name, so the result
// does not depend on the order of the map.
std::vector<SizedItem> topN(const SizeMap& table, std::size_t n) {
  std::vector<const SizedItem*> all;
  all.reserve(table.size());
  for (const auto& [key, item] : table) all.push_back(&item);
  auto order = [](const SizedItem* a, const SizedItem* b) {
    return a->bytes != b->bytes ? a->bytes > b->bytes : a->name < b->name;
  };
  // Without this bound, a table with fewer than n rows would put the middle of the sort past the
  // end.
  n = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), order);
  std::vector<SizedItem> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i]);
  return out;
}

// "a.TXT" gives ".txt". A dot at the very start, as in ".profile", marks no extension here, unlike
// in pathExtension.
std::string extensionKey(std::string_view baseName) {
  auto dot = baseName.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || baseName.size() - dot > kLongestExtension)
    return std::string(tr("(ohne Endung)", "(no extension)"));
  return lowerName(baseName.substr(dot));
}

namespace {

using WalkFn = std::function<Status(const Filter&, const WalkOptions&, SenderStats&, const WalkNoteFn&,
                                    const WalkFolderFn&)>;

// The scan of `path`, whose information is `info`, walking it with `walk`.
ScanSummary scanWith(const std::string& path, const Result<FileInfo>& info, const WalkFn& walk,
                     const ScanOptions& options, const ScanProgressFn& progress) {
  ScanSummary sum;
  sum.path = path;
  if (!info) {
    sum.err = errText(info.error());
    return sum;
  }
  sum.exists = true;
  // A single file is reported without filter, walk or progress call, and the tables of folders and
  // types stay empty.
  if (info->type == FileType::File) {
    sum.files = 1;
    sum.bytes = info->size;
    sum.newest = info->mtime;
    sum.largest.push_back(SizedItem{std::string(baseName(path, runningPathSystem())), info->size, 1});
    return sum;
  }
  if (info->type != FileType::Folder) {
    sum.err = tr("weder Datei noch Ordner", "neither a file nor a folder");
    return sum;
  }
  sum.isDir = true;

  // The filter the sender will use, so that the numbers match the transfer.
  const PathSystem system = runningPathSystem();
  // A copy, because the default pattern is added for this scan only.
  std::vector<std::string> patterns = options.excludes;
  std::vector<std::string> anchored;
  if (options.defaultExcludes) {
    patterns.emplace_back(kDefaultExcludePattern);
    anchored = defaultAnchored(path, system);
  }
  auto filter = newFilter(patterns, anchored, system == PathSystem::Windows);
  if (!filter) {
    sum.err = errText(filter.error());
    return sum;
  }

  WalkOptions walkOptions;
  // The walk is told of a Windows target only when this side is not Windows itself; the Scanner's
  // long path count goes by options.targetWindows alone.
  walkOptions.targetWindows = options.targetWindows && system != PathSystem::Windows;
  walkOptions.systemsDiffer = options.systemsDiffer;
  Scanner scanner(sum, options, progress);
  SenderStats counters;
  auto walked = walk(
      *filter, walkOptions, counters,
      [&](LogLevel level, std::string text) { scanner.note(level, std::move(text)); },
      [&](DirListing& listing) -> Status {
        // Asked before each listing is counted, so a stopped scan keeps the sums of the folders
        // before it.
        if (options.stopped && options.stopped())
          return fail(Error::plain(std::string(tr("Analyse abgebrochen", "analysis stopped"))));
        scanner.addListing(listing);
        return {};
      });
  if (!walked) sum.err = errText(walked.error());
  // Also runs after a failed walk, so the summary then carries both the error and the figures
  // reached.
  scanner.finish(counters);
  return sum;
}

}  // namespace

ScanSummary scanPath(const std::string& path, const ScanOptions& options, const ScanProgressFn& progress) {
  auto walk = [&](const Filter& filter, const WalkOptions& walkOptions, SenderStats& counters,
                  const WalkNoteFn& note, const WalkFolderFn& onFolder) {
    return walkTree(path, filter, walkOptions, counters, note, onFolder);
  };
  return scanWith(path, examinePath(path), walk, options, progress);
}

ScanSummary scanHeld(const std::string& path, Held held, const ScanOptions& options, const ScanProgressFn& progress) {
  // Must come before the walk, which moves held away.
  auto info = examineHeld(held);
  auto walk = [&](const Filter& filter, const WalkOptions& walkOptions, SenderStats& counters,
                  const WalkNoteFn& note, const WalkFolderFn& onFolder) {
    // Moving held makes this good for one call only; scanWith calls its walk at most once.
    return walkTree(std::move(held), filter, walkOptions, counters, note, onFolder);
  };
  return scanWith(path, info, walk, options, progress);
}

}  // namespace kv
