// The app between two agents: a synchronisation or a database move whose
// both ends run in agents, with every frame passed from one channel to the
// other as it came. The relay reads along only the few control frames it
// counts progress and collects notes from; it owns neither Remote and
// leaves both usable after a success, closed after a failure.
//
// Threads: the caller holds both Remotes for the whole call; relaySync runs
// one forwarding thread per direction, relayDB one for the import's reply.
// Closing either channel from another thread (a cancel) ends the call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/requests.hpp"
#include "sync/records.hpp"

namespace kv {

class Remote;

// The names of the two sides in the current language: "Quelle" / "Source"
// for the old server, "Ziel" / "Target" for the new one.
[[nodiscard]] std::string sourceSide();
[[nodiscard]] std::string targetSide();

// An error tagged with the side it came from; has() and cause() still see
// what is inside (a connection loss stays one).
[[nodiscard]] Error sideError(std::string side, Error inner);

// Receives the notes an agent attached to a sync record, with its side's name.
using SideLogHook = std::function<void(const std::string& side, const std::vector<LogItem>& logs)>;

// What a relayed synchronisation produced: the statistics of each end as far
// as they arrived (zero when not), and how it ended.
struct RelayResult {
  SenderStats ss;
  ReceiverStats rs;
  Status status;
};

// Copies srcPath on the old server into dstPath on the new one. progress
// and logHook may be empty.
[[nodiscard]] RelayResult relaySync(Remote& src, Remote& dst, const std::string& srcPath, const std::string& dstPath,
                                    Progress* progress, const SideLogHook& logHook, const SendOpts& sendOpts,
                                    const RecvOpts& recvOpts);

// What a relayed database move produced: the import's notes, and how it ended.
struct DBRelayResult {
  std::vector<std::string> notes;
  Status status;
};

// Exports the named databases on the old server and imports them on the
// new one. With a progress, its scan counters show the exported bytes.
[[nodiscard]] DBRelayResult relayDB(Remote& src, Remote& dst, const DBCreds& dstCreds, const DBCreds& srcCreds,
                                    const std::vector<std::string>& databases, Progress* progress);

}  // namespace kv
