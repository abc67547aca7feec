// Owning file descriptor and the pipe helper. Linux only; the Windows layer
// has its own handle type.
#pragma once

#include <unistd.h>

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

struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};

enum class LastLink { Follow, Refuse };

// Opens a regular file for reading. A FIFO or device put in its place fails
// instead of blocking the caller; with LastLink::Refuse a symbolic link in
// the last element fails too.
[[nodiscard]] Result<UniqueFd> openRegularForReading(const std::string& path, LastLink link);

// A close-on-exec pipe. Its capacity is raised (best effort) so that one
// 512 KiB data frame does not need many wake-ups to cross.
[[nodiscard]] Result<PipeFds> makePipe();

}  // namespace kv
