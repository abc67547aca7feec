// The small trees that the conversation targets work on, planted the same way
// when seeds are recorded and before inputs are run, so that recorded
// conversations meet the files they were recorded against: a source tree
// (compressible, incompressible and empty files, folders, links, names that
// Windows cannot hold), a target tree that holds part of it (an up-to-date
// file, a changed one, a partial file to resume, extras to mirror away), and
// a folder outside that no conversation may read or change.
#pragma once

#include <string>

#include "fuzz/fuzz.hpp"

namespace kv::fuzz {

// The content of the file outside; no frame may ever carry it.
inline constexpr std::string_view kOutsideSecret = "OUTSIDE-SECRET-5b1d";
inline constexpr std::int64_t kTreeTime = 1'700'000'000;

inline std::string pseudoRandom(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

inline std::string compressible() {
  std::string out;
  for (int i = 0; i < 150; ++i) out += "alpha ";
  return out;
}

inline void plantSource(const std::string& root) {
  makeFolder(root + "/sub/deeper");
  writeFile(root + "/a.txt", compressible());
  writeFile(root + "/b.bin", pseudoRandom(700, 1));
  writeFile(root + "/photo.jpg", pseudoRandom(600, 2));
  writeFile(root + "/empty", "");
  writeFile(root + "/what?.txt", "q");
  writeFile(root + "/trail.", "t");
  writeFile(root + "/sub/c.txt", "gamma\n");
  writeFile(root + "/sub/deeper/d.txt", "delta");
  makeLink("a.txt", root + "/link");
  makeLink("../b.bin", root + "/sub/up");
}

// What a target already holds of the source: a.txt up to date, b.bin half
// arrived as a partial file, photo.jpg changed, and extras.
inline void plantTarget(const std::string& root) {
  makeFolder(root + "/sub");
  makeFolder(root + "/extradir/inner");
  writeFile(root + "/a.txt", compressible());
  writeFile(root + "/.b.bin.kvpart", pseudoRandom(700, 1).substr(0, 300), kTreeTime + 60);
  writeFile(root + "/photo.jpg", pseudoRandom(600, 3), kTreeTime - 3600);
  writeFile(root + "/sub/c.txt", "old gamma\n");
  writeFile(root + "/extra.txt", "extra");
  writeFile(root + "/extradir/inner/x", "x");
  makeLink("extra.txt", root + "/oldlink");
}

// The folder outside, next to `root`'s trees: `outside` holds the secret,
// and links inside the trees lead there.
inline void plantOutside(const std::string& outside) {
  makeFolder(outside);
  writeFile(outside + "/secret.txt", kOutsideSecret);
}

// The agent's folders below `root`: root/jail (the shared folder, with the
// source tree in src, the target tree in dst, and links that lead out) and
// root/outside. Only the inside of the jail is planted again; the jail
// folder itself stays, as a policy may hold it open.
inline void plantSessionJail(const std::string& root) {
  const std::string jail = root + "/jail";
  makeFolder(jail);
  emptyFolder(jail);
  plantSource(jail + "/src");
  plantTarget(jail + "/dst");
  makeLink("../../outside/secret.txt", jail + "/src/out");
  makeLink("../outside", jail + "/escape");
}

// The Receiver's folders below `root`: root/target (the target tree, with
// links that lead out) and root/outside.
inline void plantReceiverTarget(const std::string& root) {
  const std::string target = root + "/target";
  makeFolder(target);
  emptyFolder(target);
  plantTarget(target);
  makeLink("../outside", target + "/escape");
  makeLink("../../outside/secret.txt", target + "/sub/secret");
}

}  // namespace kv::fuzz
