// Stands in for libFuzzer where the compiler has none: runs the fuzz target
// once for every file named on the command line (folders: every file in
// them), or once for standard input when none is named.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size);

namespace {

void runOne(const std::string& content) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const unsigned char*>(content.data()), content.size());
}

void runFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  runOne(std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    runOne(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    return 0;
  }
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.is_regular_file()) runFile(entry.path()), ++count;
    } else {
      runFile(path), ++count;
    }
  }
  std::printf("%d inputs replayed\n", count);
  return 0;
}
