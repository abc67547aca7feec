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

static_assert(std::is_sorted(kIncompressible.begin(), kIncompressible.end()));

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

std::string Progress::phase() const {
  std::lock_guard lock(textMutex_);
  return phase_;
}

void Progress::setPhase(std::string_view phase) {
  std::lock_guard lock(textMutex_);
  phase_.assign(phase);
}

std::string Progress::current() const {
  std::lock_guard lock(textMutex_);
  return current_;
}

void Progress::setCurrent(std::string_view path) {
  std::lock_guard lock(textMutex_);
  current_.assign(path);
}

void Progress::setScan(std::int64_t files, std::int64_t bytes) {
  scanFiles.store(files, std::memory_order_relaxed);
  scanBytes.store(bytes, std::memory_order_relaxed);
}

void Progress::setTotals(std::int64_t files, std::int64_t bytes) {
  totalFiles.store(files);
  totalBytes.store(bytes);
  haveTotals.store(true);
}

}  // namespace kv
