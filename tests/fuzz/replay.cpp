/*
 * Feeds saved inputs to the linked fuzz target one after another in this process. An input that
 * aborts the target therefore ends the whole run, and the last name printed is the culprit. Coming
 * back from the target is all that counts as passing.
 */
#include "fuzz/replay.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size);

namespace kv::fuzz {
namespace {

void runOne(const std::string& content) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const unsigned char*>(content.data()), content.size());
}

void runFile(const std::filesystem::path& path) {
  // Named first, so that a failing input is known when the target aborts.
  std::printf("%s", path.c_str());
  std::fflush(stdout);
  std::ifstream in(path, std::ios::binary);
  std::string content(std::istreambuf_iterator<char>(in), {});
  // The clock starts after the file is read, so the printed time covers the target alone.
  auto start = std::chrono::steady_clock::now();
  runOne(content);
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf(" %.1f ms\n", took.count());
}

}  // namespace

int replayInputs(int argc, char** argv) {
  if (argc < 2) {
    runOne(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    return 0;
  }
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.is_regular_file()) files.push_back(entry.path());
      // Directory iteration has no fixed order; sorting makes runs comparable.
      std::sort(files.begin(), files.end());
      for (const auto& file : files) runFile(file), ++count;
    } else if (std::filesystem::exists(path)) {
      runFile(path), ++count;
    } else {
      // A missing path stops the run at once with 2; arguments before it have already been
      // replayed.
      std::fprintf(stderr, "%s: no such input\n", argv[i]);
      return 2;
    }
  }
  std::printf("%d inputs replayed\n", count);
  return 0;
}

}  // namespace kv::fuzz
