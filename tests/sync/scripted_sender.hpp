// A scripted Sender for the Receiver tests: the test writes every frame
// itself over an in-memory pipe while a real Receiver runs on a thread, so a
// test can send what no well-behaved Sender would. Also builders for entries
// and records, and a snapshot of everything around a target.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/stream.hpp"
#include "support/support.hpp"
#include "sync/names.hpp"
#include "sync/receiver.hpp"
#include "sys/stream.hpp"

namespace kv::test {

inline constexpr std::int64_t kSecond = 1'000'000'000;
inline constexpr std::int64_t kBaseTime = 1'700'000'000 * kSecond;

inline std::string digestOf(std::string_view content, DigestKind kind = DigestKind::Sha256) {
  ContentHash hash(kind);
  hash.update(content);
  return hash.digest();
}

inline Entry fileEntry(std::string name, std::string_view content, std::int64_t mtime = kBaseTime,
                       std::uint32_t mode = 0644) {
  Entry e;
  e.name = std::move(name);
  e.kind = EntryKind::File;
  e.size = static_cast<std::int64_t>(content.size());
  e.mtime = mtime;
  e.mode = mode;
  return e;
}

inline Entry linkEntry(std::string name, std::string target) {
  Entry e;
  e.name = std::move(name);
  e.kind = EntryKind::Link;
  e.target = std::move(target);
  return e;
}

inline Entry dirEntry(std::string name) {
  Entry e;
  e.name = std::move(name);
  e.kind = EntryKind::Dir;
  return e;
}

inline DirRec dirRec(std::vector<std::string> path, std::vector<Entry> entries,
                     std::optional<DirMeta> meta = DirMeta{kBaseTime, 0755, 0, 0}) {
  DirRec rec;
  rec.path = std::move(path);
  rec.entries = std::move(entries);
  rec.meta = meta;
  return rec;
}

inline BatchMsg batchOf(std::vector<DirRec> dirs) {
  BatchMsg batch;
  batch.dirs = std::move(dirs);
  return batch;
}

inline SyncBegin posixBegin(bool defaultExcludes = true) {
  SyncBegin begin;
  begin.os = "posix";
  if (defaultExcludes) begin.excludes = {"*.kvpart"};
  return begin;
}

// Snapshot of everything in `parent` except the target folder below it:
// what a transfer into the target must never change. Each sibling is
// snapshot on its own, so that links inside the target that point here
// cannot show up as if they were here.
inline std::string surroundings(const std::string& parent, const std::string& targetName) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(parent.c_str())) {
    while (struct dirent* ent = ::readdir(dir)) {
      std::string name = ent->d_name;
      if (name != "." && name != ".." && name != targetName) names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    struct stat st {};
    ::lstat((parent + "/" + name).c_str(), &st);
    out += name + " mode=" + std::to_string(st.st_mode) +
           " size=" + std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0) + "\n";
    if (S_ISDIR(st.st_mode)) out += treeSnapshot(parent + "/" + name);
  }
  return out;
}

// writeFile with the missing parent folders created first.
inline void plant(const std::string& path, const std::string& content) {
  makeDirs(path.substr(0, path.rfind('/')));
  writeFile(path, content);
}

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline std::int64_t mtimeOf(const std::string& path) {
  struct stat st = statOf(path);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class ScriptedSender {
 public:
  explicit ScriptedSender(ReceiverConfig config) : digest_(config.digest) {
    auto [ours, theirs] = memoryPipePair(4 << 20);
    sender_ = std::make_unique<Channel>(std::shared_ptr<ByteStream>(std::move(ours)), "sender");
    receiverChannel_ = std::make_unique<Channel>(std::shared_ptr<ByteStream>(std::move(theirs)), "receiver");
    config.logLocal = [this](LogLevel level, const std::string& text) {
      std::lock_guard lock(mutex_);
      notes_.push_back(std::string(logLevelCode(level)) + " " + text);
    };
    thread_ = std::thread([this, config = std::move(config)]() mutable {
      Receiver receiver(*receiverChannel_, std::move(config));
      auto result = receiver.run();
      std::lock_guard lock(mutex_);
      result_ = result;
      stats_ = receiver.stats();
      peerStats_ = receiver.peerStats();
      receiverChannel_->close();
    });
  }

  ~ScriptedSender() {
    sender_->close();
    if (thread_.joinable()) thread_.join();
  }

  // Sends one frame. A failure is not the test's concern here: a Receiver
  // that refused something hangs up, and the test checks its result.
  void raw(char type, std::string_view payload) {
    if (sender_->send(type, payload)) (void)sender_->flush();
  }
  template <class T>
  void send(char type, const T& record) {
    raw(type, json::encode(record));
  }

  // The next frame from the Receiver, copied.
  std::pair<char, std::string> next() {
    auto frame = sender_->recv();
    if (!frame) return {'!', frame.error().text()};
    return {frame->type, std::string(frame->payload)};
  }

  template <class T>
  T expect(char type) {
    auto [got, payload] = next();
    if (got != type) {
      ADD_FAILURE() << "expected frame " << type << ", got " << got << ": " << payload;
      return T{};
    }
    auto record = decode<T>(payload);
    if (!record) ADD_FAILURE() << "unreadable " << type << ": " << payload;
    return record ? *record : T{};
  }

  void begin(const SyncBegin& begin = posixBegin()) {
    send(kFrameSyncBegin, begin);
    expect<SyncReady>(kFrameSyncReady);
  }
  NeedMsg batch(const BatchMsg& batch) {
    send(kFrameBatch, batch);
    return expect<NeedMsg>(kFrameNeed);
  }
  // F, the content from `offset` in 512 KiB blocks, then f with the digest of
  // `whole` (the content itself unless given).
  void file(std::int64_t id, std::string_view content, std::int64_t offset = 0, std::int64_t mtime = kBaseTime,
            std::optional<std::string> whole = std::nullopt) {
    send(kFrameFile, FileMsg{id, offset});
    for (std::size_t at = static_cast<std::size_t>(offset); at < content.size(); at += kMaxBlock)
      raw(kFrameData, content.substr(at, kMaxBlock));
    std::string all = whole ? *whole : std::string(content);
    send(kFrameFileEnd, FileEndMsg{id, static_cast<std::int64_t>(all.size()), mtime, digestOf(all, digest_)});
  }
  BatchAckMsg batchEnd(bool final = true) {
    send(kFrameBatchEnd, BatchEndMsg{final});
    return expect<BatchAckMsg>(kFrameBatchAck);
  }
  SyncDone end() {
    send(kFrameSyncEnd, SyncEnd{});
    return expect<SyncDone>(kFrameSyncDone);
  }
  // Closes the Sender's end, as a cut connection does.
  void hangUp() { sender_->close(); }

  // Waits for the Receiver and gives its result.
  Status result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  ReceiverStats stats() {
    (void)result();
    return stats_;
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  std::string notesText() {
    std::string out;
    for (const auto& n : notes()) out += n + "\n";
    return out;
  }

 private:
  std::unique_ptr<Channel> sender_;
  std::unique_ptr<Channel> receiverChannel_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> notes_;  // guarded by mutex_
  Status result_;                   // written by the receiver thread before it ends
  ReceiverStats stats_;
  SenderStats peerStats_;
  DigestKind digest_;  // the one the Receiver was given
};

// Options with some fields set: recvOpts([](RecvOpts& o) { o.dryRun = true; }).
template <class Set>
RecvOpts recvOpts(Set set) {
  RecvOpts opts;
  set(opts);
  return opts;
}

// A Receiver configuration for `root` with the running umask.
inline ReceiverConfig configFor(const std::string& root, RecvOpts opts = {}) {
  ReceiverConfig config;
  config.root = root;
  config.opts = std::move(opts);
  config.umask = processUmask();
  return config;
}

}  // namespace kv::test
