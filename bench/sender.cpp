// The Sender streaming a large file and a tree of many small files into a
// Receiver stub that only reads and discards frames, compared with the two
// floors it cannot beat: hashing the same data (sha256sum) and reading it
// (tar -cf - | cat > /dev/null).
//
// Usage: bench_sender [DIR] [LARGE-MiB] [FILES]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "sync/sender.hpp"
#include "sys/stream.hpp"

using namespace kv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Answers like a Receiver that wants every file and commits it, discarding data.
void receiverStub(Channel& ch) {
  // Running totals for the batch in progress. Each 'f' frame adds to them, and a 'b' frame sends
  // them off and starts again from zero.
  BatchAckMsg ack;
  while (true) {
    // A failed receive ends the stub without a message, which lets the join in runSender return
    // once the stream is gone.
    auto f = ch.recvRaw();
    if (!f) return;
    switch (f->type) {
      case 'G':
        (void)ch.sendMsg('R', SyncReady{"/dev/null", -1});
        (void)ch.flush();
        break;
      case 'B': {
        auto batch = decode<BatchMsg>(f->payload).value();
        NeedMsg need;
        // Asks for every index the batch holds, so nothing is skipped as already present: a batch
        // of 3 files is answered with the ids 0, 1 and 2.
        for (std::int64_t i = 0, n = fileCount(batch); i < n; ++i) need.ids.push_back(i);
        (void)ch.sendMsg('N', need);
        (void)ch.flush();
        break;
      }
      case 'f': {
        auto end = decode<FileEndMsg>(f->payload).value();
        // Only the size stated in the end frame is counted. The frames carrying file data fall
        // through to the default case and are dropped, so the stub adds neither hashing nor disk
        // writes to the measured time.
        ack.ok++;
        ack.bytes += end.size;
        break;
      }
      case 'b':
        (void)ch.sendMsg('a', ack);
        (void)ch.flush();
        // Without this reset the next acknowledgement would count the files of earlier batches
        // again.
        ack = BatchAckMsg{};
        break;
      case 'e':
        (void)ch.sendMsg('d', SyncDone{});
        (void)ch.flush();
        return;
      default:
        break;
    }
  }
}

struct Timed {
  double seconds = 0;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// Runs one complete transfer inside this process, with the Sender on the calling thread and
// receiverStub on a second one. A failed run is reported on stderr, but its time is still
// returned.
Timed runSender(const std::string& src, const std::string& compress) {
  // Two one-way pipes make the two-way connection. The ends are crossed: a reads from back and
  // writes to there, while b reads from there and writes to back.
  auto there = makePipe().value();
  auto back = makePipe().value();
  std::shared_ptr<ByteStream> a = FdStream::open(std::move(back.read), std::move(there.write)).value();
  std::shared_ptr<ByteStream> b = FdStream::open(std::move(there.read), std::move(back.write)).value();
  Channel senderSide(a, "sender");
  Channel receiverSide(b, "receiver");
  // The stub has to be running before sender.run(), because a pipe holds little data and the
  // Sender's writes would block with nobody reading.
  std::thread stub([&] { receiverStub(receiverSide); });
  auto start = Clock::now();
  SenderConfig config;
  config.src = src;
  config.opts.compress = compress;
  config.peerOS = "posix";
  Sender sender(senderSide, config);
  auto result = sender.run();
  // The clock is read before the join, so the stub's shutdown isn't charged to the Sender.
  Timed t{since(start), sender.stats().sentFiles, sender.stats().sentBytes};
  // The stub uses receiverSide by reference, so it must finish before the channels go out of
  // scope.
  stub.join();
  if (!result) std::fprintf(stderr, "sender failed: %s\n", result.error().text().c_str());
  return t;
}

double runShell(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", command.c_str());
  return since(start);
}

// The fixed seed gives the same bytes on each machine, and random words leave compression nothing
// to gain.
void makeLarge(const std::string& path, std::int64_t mib) {
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::int64_t i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

void makeTree(const std::string& root, int files) {
  std::mt19937 rng(11);
  std::string content;
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/d" + std::to_string(i / 500);
    // The first file of each group of 500 creates the folder for the rest: files 0 to 499 go into
    // d0, and file 500 opens d1.
    if (i % 500 == 0) fs::create_directories(dir);
    // Between 200 and 8199 bytes of one repeated letter, so unlike the large file these compress
    // very well.
    content.assign(200 + rng() % 8000, static_cast<char>('a' + i % 26));
    std::ofstream(dir + "/file" + std::to_string(i) + ".html", std::ios::binary) << content;
  }
}

void report(const char* name, const Timed& t, double shaSeconds, double tarSeconds) {
  // The larger time is the stricter bound. With hashing at 2.0 s, reading at 0.5 s and a sender at
  // 2.5 s, the line shows 80%.
  double floor = std::max(shaSeconds, tarSeconds);
  std::printf("  %-28s %7.2f s  %8.0f MB/s  %9.0f files/s  = %3.0f%% of the slower floor\n", name, t.seconds,
              static_cast<double>(t.bytes) / 1e6 / t.seconds, static_cast<double>(t.files) / t.seconds,
              100.0 * floor / t.seconds);
}

void compare(const char* title, const std::string& path, bool isTree) {
  std::string shaCmd = isTree ? "find '" + path + "' -type f -print0 | xargs -0 sha256sum > /dev/null"
                              : "sha256sum '" + path + "' > /dev/null";
  std::string tarCmd = isTree ? "tar -cf - -C '" + path + "' . | cat > /dev/null"
                              : "tar -cf - -C '" + fs::path(path).parent_path().string() + "' '" +
                                    fs::path(path).filename().string() + "' | cat > /dev/null";
  // Warm the page cache once, so every contender reads from memory.
  runShell(tarCmd);
  // Starting values far above any real time, so the first round replaces them.
  double sha = 1e9, tar = 1e9;
  Timed off{1e9}, autoMode{1e9};
  // Each round runs all four contenders in turn, so a slow spell of the machine is less likely to
  // hit every run of just one of them.
  for (int round = 0; round < 3; ++round) {
    sha = std::min(sha, runShell(shaCmd));
    tar = std::min(tar, runShell(tarCmd));
    Timed t = runSender(path, "off");
    // The whole record is kept, not just the time, so the bytes and files in the report belong to
    // the same run as the seconds.
    if (t.seconds < off.seconds) off = t;
    t = runSender(path, "auto");
    if (t.seconds < autoMode.seconds) autoMode = t;
  }
  std::printf("%s (best of 3)\n", title);
  std::printf("  %-28s %7.2f s\n", "sha256sum (hashing floor)", sha);
  std::printf("  %-28s %7.2f s\n", "tar | cat (reading floor)", tar);
  report("kovanta sender, compress off", off, sha, tar);
  report("kovanta sender, compress auto", autoMode, sha, tar);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/tmp/kv-bench-sender";
  std::int64_t largeMiB = argc > 2 ? std::atoll(argv[2]) : 2048;
  int files = argc > 3 ? std::atoi(argv[3]) : 50000;
  fs::create_directories(base);
  std::string large = base + "/large.bin";
  std::string tree = base + "/tree";
  // The large file is reused only if its size matches exactly: 2048 MiB shifted left by 20 is
  // 2147483648 bytes. A different size on the command line writes it anew.
  if (!fs::exists(large) || fs::file_size(large) != static_cast<std::uintmax_t>(largeMiB) << 20) makeLarge(large, largeMiB);
  if (!fs::exists(tree)) makeTree(tree, files);
  compare(("one file of " + std::to_string(largeMiB) + " MiB (random)").c_str(), large, false);
  compare(("tree of " + std::to_string(files) + " small files").c_str(), tree, true);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, hence the division. The figure covers the Sender and the stub
  // together, since both are threads here, but not the shell commands, which are child processes.
  std::printf("peak memory of this process: %ld MiB\n", ru.ru_maxrss / 1024);
  std::printf("(data kept in %s; remove it when done)\n", base.c_str());
  return 0;
}
