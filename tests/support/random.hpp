// Reproducible random content for tests: the same seed gives the same bytes
// in every test program, and none of it compresses.
#pragma once

#include <cstddef>
#include <random>
#include <string>

#include <fmt/format.h>

#include "support/support.hpp"

namespace kv::test {

inline std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// `files` files of random size below `maxSize` spread over `folders`
// folders: root/d<i % folders>/f<i>.bin.
inline void writeRandomTree(const std::string& root, int files, int folders, unsigned maxSize, unsigned seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < files; ++i) {
    std::string data(static_cast<std::size_t>(rng() % maxSize), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    makeDirs(fmt::format("{}/d{}", root, i % folders));
    writeFile(fmt::format("{}/d{}/f{}.bin", root, i % folders, i), data);
  }
}

}  // namespace kv::test
