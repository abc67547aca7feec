// Gives up a conversation that stopped moving, and keeps a quiet one visibly
// alive. A connection held open by something in between that forwards
// nothing never fails on its own: without this, both sides would wait
// forever. A Channel that waited in a read or write with no byte moving
// either way for the silence bound is closed as lost (errSilent), which a
// controller answers with a reconnect and a listener with the end of the
// session. A side busy computing (a scan, a hash of a large file) waits on
// nothing, so it is never cut by its own watch; its peer, which waits, hears
// keep-alive frames every few seconds instead, once both sides announced them
// in their Hello.
//
// The watch runs on one thread for the whole process, which only closes
// streams and so never blocks; the keep-alives are written by a thread of
// each Heartbeat, because a write into a full connection blocks until the
// watch closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/channel.hpp"

namespace kv {

struct Liveness {
  // Waiting this long with nothing moving is a lost connection.
  std::chrono::milliseconds silence;
  // A side that wrote nothing for this long sends a keep-alive.
  std::chrono::milliseconds keepAlive;
};

// With a peer that sends keep-alives: 60 s of silence, a keep-alive after
// 20 s. A peer that announced none says nothing while it computes, so the
// bound is then 30 minutes: long enough for a scan of millions of files or a
// hash of a very large file, short enough that a vanished caller does not
// hold its session for good.
[[nodiscard]] Liveness liveness(bool peerKeepsAlive);
// Shortens both bounds in proportion, for tests only (silence in
// milliseconds; 0 restores the normal times). Process-wide.
void scaleLivenessForTests(std::chrono::milliseconds silence);

class Heartbeat {
 public:
  // Watches ch until destroyed; sends keep-alives when keepAlives is set
  // (the peer announced it understands them). ch must outlive this.
  Heartbeat(Channel& ch, bool keepAlives);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Whether the watch gave the channel up.
  [[nodiscard]] bool expired() const;

  struct Watched;

 private:
  void pulse(std::chrono::milliseconds every);

  Channel& ch_;
  std::shared_ptr<Watched> watched_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // GUARDED_BY(mu_)
  std::thread pulse_;
};

}  // namespace kv
