/*
 * Finds the temporary folder and the program's file, creates folder chains, opens append-only
 * files and reads descriptors to their end, all with plain POSIX calls. AppendFile::open does its
 * checks on open descriptors, not on path texts, so what was checked is what gets written to. The
 * resulting UnixAppendFile owns the descriptor and keeps the path for error messages. makeFolders
 * is separate: open expects the folder to exist already.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/lang.hpp"
#include "core/path.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/files.hpp"

namespace kv {

namespace {

class UnixAppendFile final : public AppendFile {
 public:
  UnixAppendFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Status write(std::string_view data) override {
    // A write may take just part of the data, so the loop goes on with the rest. If a later round
    // fails, the bytes already written stay in the file.
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      // A signal interrupted the call before anything was written; the same data is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError(errno, "write", path_));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

std::string tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string out = dir && *dir ? dir : "/tmp";
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

std::string programFile() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long target without an error, so a completely filled buffer may hold a
  // shortened path and is treated as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) == buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Works upwards by recursion until it meets an existing folder, then creates the missing ones on
// the way back. For "/a/b/c" with just "/a" present, it makes "/a/b" and then "/a/b/c". A link to
// a folder counts as a folder, because stat follows it.
Status makeFolders(const std::string& path) {
  if (path.empty()) return fail(sysError(ENOENT, "mkdir", path));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError(ENOTDIR, "mkdir", path));
  }
  std::size_t slash = path.find_last_of('/');
  // A slash at position 0 is the root, which needs no creating; without the test the parent of
  // "/a" would be an empty path and fail.
  if (slash != std::string::npos && slash > 0) KV_TRY(makeFolders(path.substr(0, slash)));
  // EEXIST is accepted because another process may create the folder after the stat above, and
  // because a path ending in "/" was already made by the recursive call.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError(errno, "mkdir", path));
  return {};
}

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& folder, const std::string& name) {
  const std::string path = joinPath(folder, name);
  auto linkRefused = [](const std::string& where) {
    return Error::plain(trf("{} ist ein symbolischer Link und wird nicht verfolgt",
                            "{} is a symbolic link and is not followed", where));
  };
  // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself, which is why its
  // type is examined next.
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail(sysError(errno, "open", folder));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(sysError(errno, "stat", folder));
  if (S_ISLNK(st.st_mode)) return fail(linkRefused(folder));
  if (!S_ISDIR(st.st_mode)) return fail(sysError(ENOTDIR, "open", folder));

  // O_NONBLOCK keeps the open from waiting on a FIFO without a reader; it is dropped again once
  // the file is known to be regular.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  UniqueFd fd(::openat(dir.get(), name.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
  // A run of the same second and kind appends to the file the first one made.
  if (!fd.valid() && errno == EEXIST) fd.reset(::openat(dir.get(), name.c_str(), kFlags));
  // errno is still that of the last openat, since reset closes nothing while the descriptor is
  // invalid. ELOOP is O_NOFOLLOW's answer to a link as the last name.
  if (!fd.valid()) return fail(errno == ELOOP ? linkRefused(path) : sysError(errno, "open", path));
  if (::fstat(fd.get(), &st) != 0) return fail(sysError(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return fail(sysError(EINVAL, "open", path));
  // A second name (a hard link someone put here) would make us write into a
  // file that lives elsewhere too.
  if (st.st_uid != ::geteuid() || st.st_nlink != 1) return fail(sysError(EPERM, "open", path));
  ::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
  return std::unique_ptr<AppendFile>(new UnixAppendFile(std::move(fd), path));
}

Result<std::string> readWholeFd(int fd, const std::string& path) {
  // Reads go straight into the text. A regular file's size (one byte more,
  // so that the end shows in the room that is left) sets the first room,
  // which spares a large file the copies of a growing buffer.
  constexpr std::size_t kChunk = 16384;
  std::string text;
  std::size_t expected = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size) + 1;
    text.reserve(expected);
  }
  for (;;) {
    const std::size_t used = text.size();
    std::size_t room = text.capacity() - used;
    // For a 100-byte file expected is 101: the first read gets 100 bytes, and the second uses the
    // spare room to see the end without growing. A pipe has expected 0, so it starts with 16384
    // bytes and then roughly doubles.
    if (room == 0 || (room < kChunk && used >= expected)) room = std::max(kChunk, used);
    ssize_t got = 0;
    int err = 0;
    // The lambda returns the length to keep. On a failed read that is the old length, so a retry
    // after EINTR loses nothing; errno is saved at once, before other calls can change it.
    text.resize_and_overwrite(used + room, [&](char* data, std::size_t size) {
      got = ::read(fd, data + used, size - used);
      if (got < 0) err = errno;
      return used + (got > 0 ? static_cast<std::size_t>(got) : 0);
    });
    if (got < 0 && err == EINTR) continue;
    if (got < 0) return fail(sysError(err, "read", path));
    if (got == 0) return text;
  }
}

}  // namespace kv
