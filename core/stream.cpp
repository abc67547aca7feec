#include "core/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace kv {

Status readFull(ByteStream& s, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = s.readSome(buf.subspan(got));
    if (!n) return fail(Error::connLost(std::move(n).error()));
    if (*n == 0) return fail(Error::connLost());
    got += *n;
  }
  return {};
}

namespace {

void ignoreSigpipe() {
  // A peer that goes away must surface as EPIPE on write, not kill the process.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

bool isNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK);
}

void makeNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

Result<UniqueFd> openRegularForReading(const std::string& path, LastLink link) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (link == LastLink::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return fail(Error::system(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::system(errno, "fstat", path));
  if (!S_ISREG(st.st_mode)) return fail(Error::system(EINVAL, "open", path));
  // O_NONBLOCK has no effect on a regular file, so it can stay.
  return fd;
}

Result<PipeFds> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::system(errno, "pipe"));
  PipeFds p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  return p;
}

FdStream::FdStream(int readFd, int writeFd, bool owned, UniqueFd event)
    : readFd_(readFd),
      writeFd_(writeFd),
      owned_(owned),
      readNonBlocking_(isNonBlocking(readFd)),
      event_(std::move(event)) {}

Result<std::unique_ptr<FdStream>> FdStream::open(UniqueFd readFd, UniqueFd writeFd) {
  ignoreSigpipe();
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) return fail(Error::system(errno, "eventfd"));
  int r = readFd.release();
  int w = writeFd.release();
  if (w == -1) w = r;
  // Owned descriptors are ours alone, so they can be switched to non-blocking
  // mode, which lets close() interrupt writes as well as reads.
  makeNonBlocking(r);
  if (w != r && w >= 0) makeNonBlocking(w);
  return std::unique_ptr<FdStream>(new FdStream(r, w, true, UniqueFd(ev)));
}

Result<std::unique_ptr<FdStream>> FdStream::borrow(int readFd, int writeFd) {
  ignoreSigpipe();
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) return fail(Error::system(errno, "eventfd"));
  // Borrowed descriptors may be shared with other processes (a terminal), so
  // their flags stay as they are; reads still wait with poll first.
  return std::unique_ptr<FdStream>(new FdStream(readFd, writeFd, false, UniqueFd(ev)));
}

FdStream::~FdStream() {
  if (owned_) {
    if (readFd_ >= 0) ::close(readFd_);
    if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
  }
}

Status FdStream::waitFor(int fd, short events) {
  pollfd p[2] = {{fd, events, 0}, {event_.get(), POLLIN, 0}};
  while (true) {
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system(errno, "poll"));
    }
    if (p[1].revents) return fail(Error::connLost());
    return {};
  }
}

Result<std::size_t> FdStream::readSome(std::span<char> buf) {
  if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
  if (buf.empty()) return 0;
  while (true) {
    if (!readNonBlocking_) KV_TRY(waitFor(readFd_, POLLIN));
    ssize_t n = ::read(readFd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      KV_TRY(waitFor(readFd_, POLLIN));
      continue;
    }
    return fail(Error::system(errno, "read"));
  }
}

Status FdStream::writeAll(std::string_view data) {
  if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
  while (!data.empty()) {
    ssize_t n = ::write(writeFd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      KV_TRY(waitFor(writeFd_, POLLOUT));
      continue;
    }
    return fail(Error::system(errno, "write"));
  }
  return {};
}

Status FdStream::writeAll2(std::string_view first, std::string_view second) {
  if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
  while (!first.empty()) {
    iovec iov[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
    ssize_t n = ::writev(writeFd_, iov, 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        KV_TRY(waitFor(writeFd_, POLLOUT));
        continue;
      }
      return fail(Error::system(errno, "write"));
    }
    auto done = static_cast<std::size_t>(n);
    if (done < first.size()) {
      first.remove_prefix(done);
    } else {
      second.remove_prefix(done - first.size());
      first = {};
    }
  }
  return writeAll(second);
}

void FdStream::close() {
  closed_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  ssize_t ignored = ::write(event_.get(), &one, sizeof one);
  (void)ignored;
  // Sockets also learn it on the wire; on other descriptors this fails harmlessly.
  ::shutdown(readFd_, SHUT_RDWR);
  if (writeFd_ != readFd_) ::shutdown(writeFd_, SHUT_RDWR);
}

namespace {

// Both directions of an in-memory pipe pair. Guarded by `mutex`; either end
// may be used from its own reading and writing threads.
struct PipeShared {
  struct Direction {
    std::vector<char> ring;
    std::size_t head = 0;  // next byte to read
    std::size_t size = 0;  // bytes buffered
  };
  explicit PipeShared(std::size_t capacity) {
    dir[0].ring.resize(capacity);
    dir[1].ring.resize(capacity);
  }
  std::mutex mutex;
  std::condition_variable changed;
  Direction dir[2];        // dir[i] carries bytes written by end i
  bool closed[2] = {false, false};
};

class MemoryEnd final : public ByteStream {
 public:
  MemoryEnd(std::shared_ptr<PipeShared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~MemoryEnd() override { close(); }

  Result<std::size_t> readSome(std::span<char> buf) override {
    if (buf.empty()) return 0;
    std::unique_lock lock(shared_->mutex);
    auto& d = shared_->dir[1 - side_];
    shared_->changed.wait(lock, [&] { return d.size > 0 || shared_->closed[side_] || shared_->closed[1 - side_]; });
    if (shared_->closed[side_]) return fail(Error::connLost());
    if (d.size == 0) return 0;  // the peer closed and everything was read
    std::size_t n = std::min(buf.size(), d.size);
    std::size_t cap = d.ring.size();
    std::size_t first = std::min(n, cap - d.head);
    std::memcpy(buf.data(), d.ring.data() + d.head, first);
    std::memcpy(buf.data() + first, d.ring.data(), n - first);
    d.head = (d.head + n) % cap;
    d.size -= n;
    shared_->changed.notify_all();
    return n;
  }

  Status writeAll(std::string_view data) override {
    std::unique_lock lock(shared_->mutex);
    auto& d = shared_->dir[side_];
    std::size_t cap = d.ring.size();
    while (!data.empty()) {
      shared_->changed.wait(lock, [&] { return d.size < cap || shared_->closed[0] || shared_->closed[1]; });
      if (shared_->closed[side_]) return fail(Error::connLost());
      if (shared_->closed[1 - side_]) return fail(Error::system(EPIPE, "write"));
      std::size_t n = std::min(data.size(), cap - d.size);
      std::size_t tail = (d.head + d.size) % cap;
      std::size_t first = std::min(n, cap - tail);
      std::memcpy(d.ring.data() + tail, data.data(), first);
      std::memcpy(d.ring.data(), data.data() + first, n - first);
      d.size += n;
      data.remove_prefix(n);
      shared_->changed.notify_all();
    }
    return {};
  }

  void close() override {
    std::lock_guard lock(shared_->mutex);
    shared_->closed[side_] = true;
    shared_->changed.notify_all();
  }

 private:
  std::shared_ptr<PipeShared> shared_;
  int side_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memoryPipePair(std::size_t capacity) {
  auto shared = std::make_shared<PipeShared>(capacity);
  return {std::make_unique<MemoryEnd>(shared, 0), std::make_unique<MemoryEnd>(shared, 1)};
}

}  // namespace kv
