// FdStream, pipes, opening files and the standard streams on Linux.
#include "sys/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <string>

#include "sys/errors.hpp"

namespace kv {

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

// The pipe on fd opened once more, as a writer of its own: the new open
// file belongs to this process alone, so it may be non-blocking without
// touching the one a parent or a terminal shares. Invalid where that cannot
// be had (not a pipe, or no /proc).
UniqueFd ownPipeWriter(int fd) {
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISFIFO(before.st_mode)) return {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd opened(::open(link.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  if (!opened.valid()) return {};
  struct stat after {};
  if (::fstat(opened.get(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) return {};
  // Never one of the standard numbers, which are about to be reassigned.
  if (opened.get() > STDERR_FILENO) return opened;
  return UniqueFd(::fcntl(opened.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

}  // namespace

Result<UniqueFd> openRegularForReading(const std::string& path, LastLink link) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (link == LastLink::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return fail(sysError(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError(errno, "fstat", path));
  if (!S_ISREG(st.st_mode)) return fail(sysError(EINVAL, "open", path));
  // O_NONBLOCK has no effect on a regular file, so it can stay.
  return fd;
}

Result<PipeFds> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError(errno, "pipe"));
  PipeFds p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  return p;
}

FdStream::FdStream(int readFd, int writeFd, bool ownRead, bool ownWrite, UniqueFd event)
    : readFd_(readFd),
      writeFd_(writeFd),
      ownRead_(ownRead),
      ownWrite_(ownWrite),
      readNonBlocking_(isNonBlocking(readFd)),
      event_(std::move(event)) {}

Result<std::unique_ptr<FdStream>> FdStream::open(UniqueFd readFd, UniqueFd writeFd) {
  ignoreSigpipe();
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) return fail(sysError(errno, "eventfd"));
  int r = readFd.release();
  int w = writeFd.release();
  if (w == -1) w = r;
  // Owned descriptors are ours alone, so they can be switched to non-blocking
  // mode, which lets close() interrupt writes as well as reads.
  makeNonBlocking(r);
  if (w != r && w >= 0) makeNonBlocking(w);
  return std::unique_ptr<FdStream>(new FdStream(r, w, true, true, UniqueFd(ev)));
}

Result<std::unique_ptr<FdStream>> FdStream::borrow(int readFd, int writeFd) {
  ignoreSigpipe();
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) return fail(sysError(errno, "eventfd"));
  // Borrowed descriptors may be shared with other processes (a terminal), so
  // their flags stay as they are; reads still wait with poll first.
  return std::unique_ptr<FdStream>(new FdStream(readFd, writeFd, false, false, UniqueFd(ev)));
}

FdStream::~FdStream() {
  if (ownRead_ && readFd_ >= 0) ::close(readFd_);
  if (ownWrite_ && writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
}

Status FdStream::waitFor(int fd, short events) {
  pollfd p[2] = {{fd, events, 0}, {event_.get(), POLLIN, 0}};
  while (true) {
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno, "poll"));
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
    return fail(sysError(errno, "read"));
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
    return fail(sysError(errno, "write"));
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
      return fail(sysError(errno, "write"));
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

Result<std::unique_ptr<ByteStream>> standardStreams() {
  // A write into a pipe that nobody reads any more (ssh's server, whose
  // connection stalled) waits in the kernel, where close() cannot reach it,
  // and the agent would outlive its session for as long as the connection
  // is held. A non-blocking writer waits in poll instead, which close()
  // ends. Other kinds keep a plain copy: close() shuts a socket down, which
  // ends its writes as well.
  UniqueFd frameOut = ownPipeWriter(STDOUT_FILENO);
  if (!frameOut.valid()) frameOut = UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!frameOut.valid()) return fail(sysError(errno, "dup"));
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return fail(sysError(errno, "dup2"));
  ignoreSigpipe();
  UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event.valid()) return fail(sysError(errno, "eventfd"));
  // The copy is ours alone and closed with the stream; standard input stays
  // borrowed with its flags untouched, as it may be shared with a terminal.
  return std::unique_ptr<ByteStream>(new FdStream(STDIN_FILENO, frameOut.release(), false, true, std::move(event)));
}

Result<std::unique_ptr<ByteStream>> standardInput() {
  return std::unique_ptr<ByteStream>(KV_TRY(FdStream::borrow(STDIN_FILENO, -1)));
}

}  // namespace kv
