// The folder scan: walks a source tree the way a sender would and sums it
// up for the operator before a transfer: how much there is, what cannot be
// moved, what needs attention (database folders, long paths, problems).
// The summary is a protocol record: the agent sends it in its scan reply.
// The tables it keeps are capped, so millions of folders or extensions cannot
// make it grow without bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "sys/held.hpp"

namespace kv {

struct SizedItem {
  std::string name;
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  bool operator==(const SizedItem&) const = default;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("name", &SizedItem::name), field("bytes", &SizedItem::bytes),
                      field("files", &SizedItem::files)};
  }
};

// One scanned path.
struct ScanSummary {
  std::string path;  // as scanned
  bool exists = false;
  bool isDir = false;
  std::string err;  // why the scan failed or is incomplete
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::int64_t dirs = 0;        // folders below the root
  std::int64_t links = 0;       // symbolic links that would be transferred
  std::int64_t linksSkip = 0;   // links skipped because the system families differ
  std::int64_t specials = 0;    // devices, sockets, pipes
  std::int64_t junctions = 0;   // junctions and mount points
  std::int64_t unreadable = 0;  // entries or folders that could not be read
  std::int64_t excluded = 0;
  std::int64_t renamed = 0;    // names that would be adjusted for Windows
  std::int64_t longPaths = 0;  // files whose relative path exceeds 240 code points (Windows target)
  std::int64_t newest = 0;     // newest file time, nanoseconds since 1970-01-01 UTC
  std::vector<SizedItem> largest;        // the largest files, at most 5
  std::vector<SizedItem> top;            // size by first-level folder, at most 6
  std::vector<SizedItem> types;          // size by extension, at most 6
  std::vector<std::string> db;           // database data folders found, at most 6
  std::vector<std::string> problems;     // the first 5 error notes of the walk
  bool operator==(const ScanSummary&) const = default;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using S = ScanSummary;
    return std::tuple{field("path", &S::path),
                      field("exists", &S::exists),
                      field("dir", &S::isDir),
                      field("err", &S::err, OmitEmpty),
                      field("files", &S::files),
                      field("bytes", &S::bytes),
                      field("dirs", &S::dirs),
                      field("links", &S::links),
                      field("links_skip", &S::linksSkip),
                      field("specials", &S::specials),
                      field("junctions", &S::junctions),
                      field("unreadable", &S::unreadable),
                      field("excluded", &S::excluded),
                      field("renamed", &S::renamed),
                      field("long_paths", &S::longPaths),
                      field("newest", &S::newest),
                      field("largest", &S::largest, OmitEmpty),
                      field("top", &S::top, OmitEmpty),
                      field("types", &S::types, OmitEmpty),
                      field("db", &S::db, OmitEmpty),
                      field("problems", &S::problems, OmitEmpty)};
  }
};

struct ScanOptions {
  std::vector<std::string> excludes{};  // the operator's patterns
  bool defaultExcludes = false;       // add the program's default excludes
  bool targetWindows = false;         // the target is a Windows system
  bool systemsDiffer = false;         // source and target are of different families
  // Asked before each folder (may be empty): once it says true the walk
  // ends there and the summary is incomplete, for a caller that has gone.
  std::function<bool()> stopped{};
};

// Called with the files and bytes counted so far.
using ScanProgressFn = std::function<void(std::int64_t files, std::int64_t bytes)>;

// Scans a file or folder. Never fails as a whole: problems end in `err` and
// `problems`. `progress` (may be empty) is called at most every 150 ms and
// once at the end of a folder scan.
[[nodiscard]] ScanSummary scanPath(const std::string& path, const ScanOptions& options,
                                   const ScanProgressFn& progress);
// The same for a file or folder held open already (a path resolved within an
// agent's jail); `path` is how the summary names it.
[[nodiscard]] ScanSummary scanHeld(const std::string& path, Held held, const ScanOptions& options,
                                   const ScanProgressFn& progress);

// ---- building blocks --------------------------------------------------------

struct SizeKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using SizeMap = std::unordered_map<std::string, SizedItem, SizeKeyHash, std::equal_to<>>;

// Sizes summed by key. A new key enters only while the table holds fewer
// than `maxKeys` keys; later ones are counted together under "(sonstige)".
class SizeTable {
 public:
  explicit SizeTable(std::size_t maxKeys) : maxKeys_(maxKeys) {}
  // The item a file under `key` adds to; stays valid until the table goes away.
  [[nodiscard]] SizedItem& item(std::string_view key);
  void add(std::string_view key, std::int64_t bytes) {
    SizedItem& it = item(key);
    it.bytes += bytes;
    ++it.files;
  }
  [[nodiscard]] const SizeMap& items() const { return items_; }

 private:
  std::size_t maxKeys_;
  SizeMap items_;
};

// The n largest items, by bytes descending and equal sizes by name.
[[nodiscard]] std::vector<SizedItem> topN(const SizeMap& table, std::size_t n);

// The key a file counts under in the type table: its extension, lower-cased,
// dot included, or "(ohne Endung)" / "(no extension)" when it has none, is
// 9 bytes or longer, or is the whole name (.profile).
[[nodiscard]] std::string extensionKey(std::string_view baseName);

}  // namespace kv
