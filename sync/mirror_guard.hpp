// Keeps mirroring from deleting its own source. When both ends run on one
// system (a local agent, ssh to this machine, two agents of the app on the
// same server), a target folder that is the source or holds it would lose
// the source to the deletion of extras before its files are sent. The
// Receiver that mirrors announces its running system and which folder its
// opened target root is (SyncReady); the Sender, on the same system, walks
// up from its opened source folder and refuses when it meets that folder.
// Folders are compared as opened, never by their path texts. Owns no I/O
// beyond those look-ups; any thread.
#pragma once

#include <string>

#include "core/error.hpp"
#include "sync/records.hpp"
#include "sync/target.hpp"
#include "sys/held.hpp"

namespace kv {

// The running system as SyncReady names it: a digest of its identity, so
// that the identity itself does not travel; "" when it has none.
[[nodiscard]] std::string runningSystemToken();

// Fills the SyncReady fields of a mirroring Receiver whose target root is `root`.
void announceMirrorRoot(SyncReady& ready, TargetFolder& root);

// Whether the Receiver that sent `ready` mirrors into `source` or a folder
// above it: only where it runs on this very system.
[[nodiscard]] Result<bool> mirrorTargetHolds(const SyncReady& ready, const Held& source);

}  // namespace kv
