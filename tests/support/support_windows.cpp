// The test helpers a Windows test program needs: temporary folders and
// files. Programs started as children are the Linux test programs' business;
// Windows children are driven from the Linux side (tests/cross_*.sh).
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/support.hpp"
#include "sys/win_util.hpp"

namespace kv::test {
namespace fs = std::filesystem;

namespace {

// UTF-8 paths of the tests to the wide paths of the file system.
fs::path pathOf(const std::string& utf8) { return fs::path(widen(utf8)); }

}  // namespace

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path();
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (L"kvtest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(++counter));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = narrow(candidate.wstring());
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files would stop the removal.
  for (auto it = fs::recursive_directory_iterator(pathOf(path_), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(pathOf(path_), ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(pathOf(path), std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream f(pathOf(path), std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void makeDirs(const std::string& path) { fs::create_directories(pathOf(path)); }

}  // namespace kv::test
