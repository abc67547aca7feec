/*
 * Runs code under test against scripted input and aborts on the first broken property. In a
 * conversation, a Channel reads from a ScriptStream that also collects the answers; these are then
 * cut into frames, checked one by one and searched for the secret of the outside folder, and last
 * the peak memory is compared with a bound. On disk, a snapshot of the outside folder taken at
 * setup is compared with later ones. Most helpers return no error, because a failed setup ends in
 * failed() as well.
 */
#include "fuzz/fuzz.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <libdeflate.h>

#include "fuzz/records_check.hpp"
#include "fuzz/trees.hpp"

namespace kv::fuzz {

// A string_view need not end in a zero byte, so the length is passed along; the cap also keeps it
// within int.
void failed(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(std::min<std::size_t>(what.size(), 4000)),
               what.data());
  // Aborting skips the destructors of static objects, so a scratch folder made by this run stays
  // on disk after a failure.
  std::abort();
}

// The pieces are views into `text` and must not outlive it. A trailing separator adds an empty
// last piece: "a\n" gives "a" and "".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  while (true) {
    auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    // Must come before the advance: npos + 1 wraps to 0, and the loop would never end.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

void requireBoundedMemory(std::size_t inputSize, std::size_t bound, std::string_view what) {
  // Read before the message is formatted, so that its allocations do not count.
  std::size_t peak = peakSinceStart();
  if (peak > bound)
    failed(fmt::format("{}: {} bytes allocated at the peak for a {}-byte input, more than the bound of {}", what, peak,
                       inputSize, bound));
}

// ---- streams ------------------------------------------------------------------

Result<std::size_t> ScriptStream::readSome(std::span<char> buf) {
  // A closed stream reports a loss, while an input played to its end gives 0 bytes.
  if (closed_) return fail(Error::connLost());
  if (buf.empty() || pos_ == input_.size()) return 0;
  // xorshift32: piece sizes from one byte up to everything that is left.
  seed_ ^= seed_ << 13;
  seed_ ^= seed_ >> 17;
  seed_ ^= seed_ << 5;
  std::size_t piece;
  // The low two bits choose the size class, the bits from 8 up the size. Piece seed 0 starts as 1,
  // becomes 270369, and gives class 1 with 1 + 1056 % 300 = 157 bytes. The constructor sets the
  // lowest bit because xorshift never leaves zero.
  switch (seed_ % 4) {
    case 0: piece = 1 + (seed_ >> 8) % 8; break;
    case 1: piece = 1 + (seed_ >> 8) % 300; break;
    case 2: piece = 1 + (seed_ >> 8) % 70000; break;
    default: piece = input_.size(); break;
  }
  // All three are at least 1 here, so a read of 0 bytes cannot be mistaken for the end.
  std::size_t n = std::min({piece, buf.size(), input_.size() - pos_});
  std::memcpy(buf.data(), input_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status ScriptStream::writeAll(std::string_view data) {
  if (closed_) return fail(Error::connLost());
  written_.append(data);
  return {};
}

// The payloads are views into `stream`. A header is the type byte and a big-endian length: 00 00
// 01 2C means 300.
std::vector<RawFrame> splitFrames(std::string_view stream, std::string_view whose) {
  std::vector<RawFrame> frames;
  while (!stream.empty()) {
    if (stream.size() < 5) failed(fmt::format("{} wrote a cut frame header", whose));
    std::uint32_t length = 0;
    for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>(stream[static_cast<std::size_t>(i)]);
    if (length > Channel::kMaxPayload) failed(fmt::format("{} wrote a frame of {} bytes", whose, length));
    // The header check above keeps this subtraction from wrapping.
    if (stream.size() - 5 < length) failed(fmt::format("{} wrote a cut frame", whose));
    frames.push_back(RawFrame{stream[0], stream.substr(5, length)});
    stream.remove_prefix(5 + length);
  }
  return frames;
}

// Types other than the two data frames give an empty string, so callers can search the result
// without looking at the type.
std::string frameData(const RawFrame& frame) {
  if (frame.type == kFrameData) return std::string(frame.payload);
  if (frame.type != kFrameDataDeflate) return {};
  static libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  // The buffer is exactly one block, so a longer result makes inflating fail instead of growing
  // the memory.
  std::string out(static_cast<std::size_t>(kMaxBlock), '\0');
  std::size_t length = 0;
  auto result = libdeflate_deflate_decompress(inflater, frame.payload.data(), frame.payload.size(), out.data(),
                                              out.size(), &length);
  if (result != LIBDEFLATE_SUCCESS) failed("a compressed block that was sent does not inflate within one block");
  out.resize(length);
  return out;
}

void checkSentFrame(const RawFrame& frame, std::string_view whose) {
  if (frame.type == kFrameData) {
    require(static_cast<std::int64_t>(frame.payload.size()) <= kMaxBlock, "a data block longer than one block was sent");
    return;
  }
  // Inflating is the check itself: frameData fails the run, and the content is dropped.
  if (frame.type == kFrameDataDeflate) {
    (void)frameData(frame);
    return;
  }
  const RecordType* type = recordTypeFor(frame.type);
  if (!type) failed(fmt::format("{} sent a frame of unknown type {}", whose, quoteByte(static_cast<unsigned char>(frame.type))));
  if (!frame.payload.ends_with('\n'))
    failed(fmt::format("{} sent a record without its line feed in frame {}", whose, frame.type));
  std::string problem = type->check(frame.payload, true);
  if (!problem.empty()) failed(fmt::format("{}, frame {}: {}", whose, frame.type, problem));
}

// ---- conversations ------------------------------------------------------------

void runConversation(std::string_view stream, std::uint8_t pieceSeed, std::size_t inputSize, std::string_view whose,
                     const std::function<void(Channel&)>& serve) {
  startMeter();
  {
    // Kept here as well as in the channel, so the answers can be read after serve returns.
    auto io = std::make_shared<ScriptStream>(stream, pieceSeed);
    Channel ch(io, "fuzz", nullptr);
    serve(ch);
    for (const RawFrame& frame : splitFrames(io->written(), whose)) {
      checkSentFrame(frame, whose);
      // Finds the secret in compressed blocks; the search over the raw bytes below also covers
      // records.
      if (frameData(frame).find(kOutsideSecret) != std::string::npos)
        failed(fmt::format("{} sent the file outside its folder", whose));
    }
    if (io->written().find(kOutsideSecret) != std::string::npos)
      failed(fmt::format("{} sent the file outside its folder", whose));
  }
  // Each input byte adds 512 bytes to the bound, so 1000 bytes add 512,000.
  requireBoundedMemory(inputSize,
                       kFixedAllowance + Channel::kMaxPayload + (8 << 20) + 2 * kBytesPerInputByte * inputSize,
                       fmt::format("a conversation with {}", whose));
}

// root is declared first and so initialized first; the other two paths are built from it.
ConversationFolders::ConversationFolders(std::string_view name, std::string_view insideName)
    : root(scratchFolder() + "/" + std::string(name)),
      inside(root + "/" + std::string(insideName)),
      outside(root + "/outside") {
  makeFolder(root);
  // A scratch folder given from outside may still hold entries of an earlier run.
  emptyFolder(root);
  plantOutside(outside);
  outsideSnapshot_ = snapshot(outside);
  // The inside folder is expected although it is not made here; it must exist before
  // requireUntouched is called.
  names_ = {std::string(insideName), "outside"};
  std::sort(names_.begin(), names_.end());
}

// Modification times are part of the snapshot, so rewriting a file with the same content normally
// shows too.
void ConversationFolders::requireUntouched(std::string_view whose) const {
  if (snapshot(outside) != outsideSnapshot_) failed(fmt::format("{} changed the folder outside", whose));
  if (entryNames(root) != names_) failed(fmt::format("{} wrote next to its folder", whose));
}

// ---- scratch folder -----------------------------------------------------------

namespace {

struct Scratch {
  std::string path;
  // Set only for a folder made here; one given by the environment is left in place with its
  // content.
  bool owned = false;
  Scratch() {
    if (const char* given = std::getenv("KV_FUZZ_SCRATCH"); given && *given) {
      path = given;
      makeFolder(path);
      return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-fuzz-XXXXXX";
    // mkdtemp replaces the X's inside the string, which then holds the real path.
    if (!::mkdtemp(pattern.data())) failed("cannot make a scratch folder");
    path = pattern;
    owned = true;
  }
  ~Scratch() {
    if (!owned) return;
    emptyFolder(path);
    ::rmdir(path.c_str());
  }
};

// Takes over the descriptor and closes it on both ways out.
void removeBelow(int dirFd) {
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
  // Names are gathered before anything is removed, since deleting while reading a folder may
  // change what readdir returns.
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const auto& name : names) {
    struct stat st {};
    // Without following links, a link to a folder is unlinked itself and its target stays
    // untouched.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ::fchmodat(::dirfd(dir), name.c_str(), 0700, 0);
      int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) removeBelow(child);
      ::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
  }
  ::closedir(dir);
}

void snapshotInto(std::string& out, const std::string& path, const std::string& rel) {
  for (const auto& name : entryNames(path)) {
    std::string full = path + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    // The mode includes the type bits, so a regular file with 0644 shows as 100644. Access times
    // are left out because taking a snapshot can change them.
    out += fmt::format("{}{} mode={:o} uid={} gid={} mtime={}.{}", rel, name, st.st_mode, st.st_uid, st.st_gid,
                       st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      out += fmt::format(" size={} content=", st.st_size);
      int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      char buf[4096];
      ssize_t n;
      while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
      if (fd >= 0) ::close(fd);
    } else if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminating zero; a failure gives an empty target.
      char buf[4096];
      ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
      out += " link=" + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    out += '\n';
    // lstat does not follow links, so a link back to a parent cannot cause endless recursion.
    if (S_ISDIR(st.st_mode)) snapshotInto(out, full, rel + name + "/");
  }
}

}  // namespace

// A folder that cannot be opened looks like an empty one. Sorting matters because readdir promises
// no order.
std::vector<std::string> entryNames(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::string& scratchFolder() {
  // Made on the first call and destroyed at normal exit, which removes an owned folder.
  static Scratch scratch;
  return scratch.path;
}

void emptyFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A missing path or a link is left alone; otherwise removeBelow closes the descriptor.
  if (fd >= 0) removeBelow(fd);
}

void makeFolder(const std::string& path) {
  // With an error code nothing is thrown, and a folder that already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) failed("cannot make " + path + ": " + ec.message());
}

void writeFile(const std::string& path, std::string_view content, std::int64_t mtimeSeconds) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) failed("cannot write " + path);
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // Set after writing, which would itself move the time.
  struct timespec times[2] = {{mtimeSeconds, 0}, {mtimeSeconds, 0}};
  ok = ::futimens(fd, times) == 0 && ok;
  ::close(fd);
  if (!ok) failed("cannot write " + path);
}

void makeLink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) failed("cannot make the link " + path);
}

std::string snapshot(const std::string& path) {
  std::string out;
  snapshotInto(out, path, "");
  return out;
}

}  // namespace kv::fuzz
