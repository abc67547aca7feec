// The byte streams over what the system gives: file descriptors (pipes,
// standard streams, sockets) on Linux, handles on Windows, and an in-memory
// pipe pair for tests, which fails the way a broken pipe does.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/stream.hpp"
#include "sys/fd.hpp"

namespace kv {

#ifndef _WIN32
// A stream over one descriptor for reading and one for writing (they may be
// the same, as for a socket). Reads and writes wait with poll on the
// descriptor and on an internal event, so close() from another thread ends a
// blocked call on pipes as well as sockets.
class FdStream final : public ByteStream {
 public:
  // Takes ownership of both descriptors (pass the same one twice for a socket).
  static Result<std::unique_ptr<FdStream>> open(UniqueFd readFd, UniqueFd writeFd);
  // Borrows descriptors it must not close (standard input and output).
  static Result<std::unique_ptr<FdStream>> borrow(int readFd, int writeFd);
  ~FdStream() override;

  Result<std::size_t> readSome(std::span<char> buf) override;
  Status writeAll(std::string_view data) override;
  Status writeAll2(std::string_view first, std::string_view second) override;
  void close() override;

 private:
  friend Result<std::unique_ptr<ByteStream>> standardStreams();
  FdStream(int readFd, int writeFd, bool ownRead, bool ownWrite, UniqueFd event);
  [[nodiscard]] Status waitFor(int fd, short events);

  int readFd_;
  int writeFd_;
  bool ownRead_;
  bool ownWrite_;
  bool readNonBlocking_;
  UniqueFd event_;  // becomes readable once close() was called
  std::atomic<bool> closed_{false};
};
#else
// A stream over Windows pipe (or file) handles, one for reading and one for
// writing. Handles opened for overlapped I/O wait on the operation and on an
// internal event, and close() cancels the operation; ordinary handles (the
// standard streams a parent handed over) block in ReadFile or WriteFile, and
// close() cancels that call on the thread that waits in it.
class HandleStream final : public ByteStream {
 public:
  enum class Io : unsigned char { Blocking, Overlapped };
  // Takes ownership of both handles.
  static Result<std::unique_ptr<HandleStream>> open(UniqueHandle read, UniqueHandle write, Io io);
  // Borrows blocking handles it must not close (standard input and output).
  static Result<std::unique_ptr<HandleStream>> borrow(void* read, void* write);
  ~HandleStream() override;

  Result<std::size_t> readSome(std::span<char> buf) override;
  Status writeAll(std::string_view data) override;
  void close() override;

 private:
  struct Direction;
  friend Result<std::unique_ptr<ByteStream>> standardStreams();
  HandleStream(void* read, void* write, bool ownRead, bool ownWrite, Io io);
  [[nodiscard]] Status init();
  [[nodiscard]] Result<std::size_t> transfer(Direction& d, char* data, std::size_t size, bool reading);

  std::unique_ptr<Direction> in_;
  std::unique_ptr<Direction> out_;
  bool ownRead_;
  bool ownWrite_;
  Io io_;
  UniqueHandle closedEvent_;  // set once close() was called
  std::atomic<bool> closed_{false};
};
#endif

// The stream of a process that talks over its standard input and output
// (the agent): standard input, and a private copy of standard output, while
// the standard output the rest of the program sees goes to standard error
// from now on, so that nothing printed by accident can break a frame.
[[nodiscard]] Result<std::unique_ptr<ByteStream>> standardStreams();

// Standard input alone, borrowed, for watching it until it ends; close()
// from another thread ends a blocked read. Writes are refused.
[[nodiscard]] Result<std::unique_ptr<ByteStream>> standardInput();

// Two connected in-memory streams for tests: bytes written on one end are
// read on the other. Closing an end makes the peer read end-of-stream and
// makes the peer's writes fail.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memoryPipePair(std::size_t capacity = 1 << 20);

}  // namespace kv
