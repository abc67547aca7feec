/*
 * Counts the files of a batch, looks up agreed features, tells from an extension whether content
 * is already compressed, and stores and reads progress figures. incompressibleExtension expects
 * the form pathExtension returns, with its dot. The ProgressCounters methods write numbers to
 * atomics and the current name under a mutex, so that figures can run on another thread.
 */
#include "sync/records.hpp"

#include <algorithm>
#include <array>

#include "sync/names.hpp"

namespace kv {
namespace {

// Sorted, lower case, dot included.
constexpr std::array<std::string_view, 42> kIncompressible = {
    ".7z",  ".apk",  ".avi",  ".avif", ".br",   ".bz2",  ".cab",  ".deb",  ".docx", ".flac", ".gif",
    ".gz",  ".heic", ".jar",  ".jpeg", ".jpg",  ".lz4",  ".m4a",  ".m4v",  ".mkv",  ".mov",  ".mp3",
    ".mp4", ".msi",  ".odt",  ".ogg",  ".opus", ".pdf",  ".png",  ".pptx", ".rar",  ".rpm",  ".tgz",
    ".webm", ".webp", ".wmv", ".woff", ".woff2", ".xlsx", ".xz",  ".zip",  ".zst"};

// binary_search below finds entries only in a sorted table, so a misplaced one stops the build.
static_assert(std::is_sorted(kIncompressible.begin(), kIncompressible.end()));

// Bytes of ".woff2"; a longer entry in the table needs this raised.
constexpr std::size_t kLongestIncompressible = 6;

}  // namespace

std::int64_t fileCount(const BatchMsg& batch) {
  std::int64_t count = 0;
  for (const auto& dir : batch.dirs)
    for (const auto& entry : dir.entries)
      if (entry.isFile()) ++count;
  return count;
}

bool hasFeature(const std::vector<std::string>& features, std::string_view feature) {
  return std::find(features.begin(), features.end(), feature) != features.end();
}

// "a/x.tar.gz" gives ".gz", "a.d/x" gives nothing because the scan stops at the slash, and
// ".profile" counts as an extension whole. The result points into relPath.
std::string_view pathExtension(std::string_view relPath) {
  for (std::size_t i = relPath.size(); i > 0; --i) {
    char c = relPath[i - 1];
    if (c == '/') break;
    if (c == '.') return relPath.substr(i - 1);
  }
  return {};
}

bool incompressibleExtension(std::string_view extension) {
  // Lower-casing shrinks a code point by at most two bytes (the Kelvin sign
  // becomes "k"), so longer texts can never match.
  if (extension.empty() || extension.size() > 3 * kLongestIncompressible) return false;
  std::string lower = lowerName(extension);
  return std::binary_search(kIncompressible.begin(), kIncompressible.end(), std::string_view(lower));
}

void ProgressCounters::totals(std::int64_t files, std::int64_t bytes) {
  totalFiles_.store(files);
  totalBytes_.store(bytes);
  haveTotals_.store(true);
}

void ProgressCounters::scanned(std::int64_t files, std::int64_t bytes) {
  scanFiles_.store(files, std::memory_order_relaxed);
  scanBytes_.store(bytes, std::memory_order_relaxed);
}

void ProgressCounters::current(std::string_view rel) {
  std::lock_guard lock(textMutex_);
  current_.assign(rel);
}

// Not one common snapshot: a counter may move between two loads. haveTotals is read before the
// totals, the reverse of the order in totals(), so true means that the numbers are already there.
ProgressFigures ProgressCounters::figures() const {
  ProgressFigures f;
  f.phase = phase_.load();
  {
    std::lock_guard lock(textMutex_);
    f.current = current_;
  }
  f.haveTotals = haveTotals_.load();
  f.totalFiles = totalFiles_.load();
  f.totalBytes = totalBytes_.load();
  f.files = files_.load();
  f.bytes = bytes_.load();
  f.xfer = xfer_.load();
  f.scanFiles = scanFiles_.load();
  f.scanBytes = scanBytes_.load();
  return f;
}

}  // namespace kv
