/*
 * Computes one token per process for the running system, records it with the folder identity of
 * the target root, and later tests a source folder against that record.
 */
#include "sync/mirror_guard.hpp"

#include "sync/names.hpp"
#include "sys/sys.hpp"

namespace kv {

std::string runningSystemToken() {
  static const std::string token = [] {
    std::string id = runningSystemId();
    if (id.empty()) return std::string();
    ContentHash hash;
    hash.update("kovanta running system\n");
    hash.update(id);
    return hash.digest();
  }();
  return token;
}

void announceMirrorRoot(SyncReady& ready, TargetFolder& root) {
  std::string token = runningSystemToken();
  auto id = root.identity();
  if (token.empty() || !id) return;
  ready.system = std::move(token);
  ready.rootVolume = id->volume;
  ready.rootFile = id->file;
}

Result<bool> mirrorTargetHolds(const SyncReady& ready, const Held& source) {
  // Systems without an identity share the empty token, so emptiness is tested first; otherwise two
  // of them would pass as one system and their folder ids would be compared.
  if (ready.system.empty() || ready.system != runningSystemToken()) return false;
  return heldWithin(source, FolderId{ready.rootVolume, ready.rootFile});
}

}  // namespace kv
