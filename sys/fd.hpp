// Owning descriptors and handles, the pipe helper and the opening of a file
// for reading. UniqueFd owns a descriptor (on Windows a C runtime descriptor,
// which file readers share with Linux); UniqueHandle owns a Windows handle.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace kv {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

enum class LastLink { Follow, Refuse };

// Opens a regular file for reading. A FIFO or device put in its place fails
// instead of blocking the caller; with LastLink::Refuse a symbolic link in
// the last element (on Windows any reparse point) fails too.
[[nodiscard]] Result<UniqueFd> openRegularForReading(const std::string& path, LastLink link);

#ifdef _WIN32
// Owns a Windows HANDLE (void* keeps windows.h out of the headers); null
// and INVALID_HANDLE_VALUE both mean none.
struct HandleCloser {
  void operator()(void* h) const;
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
[[nodiscard]] inline bool validHandle(const UniqueHandle& h) {
  return h && h.get() != reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
}

// Which end of a new pipe stays in this process. That end is opened for
// overlapped I/O, so that closing its stream ends a blocked call; the other
// end is an ordinary inheritable handle for a child's standard stream.
enum class PipeEnd { Read, Write };

struct PipeHandles {
  UniqueHandle read;
  UniqueHandle write;
};

// A byte pipe of 1 MiB capacity in each direction.
[[nodiscard]] Result<PipeHandles> makePipe(PipeEnd ours);
#else
struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe. Its capacity is raised (best effort) so that one
// 512 KiB data frame does not need many wake-ups to cross.
[[nodiscard]] Result<PipeFds> makePipe();

// What is left to read of a descriptor; path names it in the error.
[[nodiscard]] Result<std::string> readWholeFd(int fd, const std::string& path);
#endif

}  // namespace kv
