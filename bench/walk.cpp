// Walks a generated tree (50,000 files by default, or the count given as the
// first argument) with walkTree and scanPath and compares the speed with
// find -printf '%s %T@ %m\n' on the same tree. Reports files per second and
// peak memory. The tree lives in /tmp and is removed afterwards.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "sync/scan.hpp"
#include "sync/walk.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 3;
constexpr int kTopFolders = 10;
constexpr int kFilesPerFolder = 200;

// The value is a high-water mark that never falls, so two readings show growth only. For
// RUSAGE_CHILDREN it is the peak of the largest child already waited for, not a sum.
long maxRssKiB(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_maxrss;
}

// kTopFolders folders, each with subfolders of kFilesPerFolder files.
void makeTree(const std::string& root, int files) {
  const std::string content = "0123456789abcdef";
  int made = 0;
  // The count made runs across folders and ends both loops. With 450 files, folders 0 and 1 get
  // 200 each and folder 2 gets the last 50.
  for (int folder = 0; made < files; ++folder) {
    // The top folders are reused in rotation: 50,000 files need 250 subfolders, 25 under each of
    // the ten. From the eleventh folder on, mkdir for the top finds it already there, and its
    // result is ignored.
    std::string top = root + "/top" + std::to_string(folder % kTopFolders);
    std::string sub = top + "/sub" + std::to_string(folder);
    ::mkdir(top.c_str(), 0755);
    ::mkdir(sub.c_str(), 0755);
    for (int i = 0; i < kFilesPerFolder && made < files; ++i, ++made) {
      std::string path = sub + "/file-" + std::to_string(i) + ".txt";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, content.data(), content.size()) < 0) {
        std::perror(path.c_str());
        std::exit(1);
      }
      ::close(fd);
    }
  }
}

// The fastest of kRuns runs, in seconds.
double best(const std::function<void()>& run) {
  double fastest = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    run();
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return fastest;
}

void runFind(const std::string& root) {
  pid_t pid = ::fork();
  // The child replaces itself with find, its output sent to /dev/null. If that fails it leaves
  // through _exit, which skips flushing stdio buffers copied from the parent, and the code 127
  // makes the parent report the failure.
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("find", "find", root.c_str(), "-printf", "%s %T@ %m\n", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "find failed\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 50'000;
  // mkdtemp overwrites the six X characters in place, so root holds the real folder name
  // afterwards.
  std::string root = "/tmp/kv-bench-walk-XXXXXX";
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  makeTree(root, files);
  // Read after the tree is built, so memory used for building it is already in the baseline.
  const long rssBefore = maxRssKiB(RUSAGE_SELF);

  std::int64_t walked = 0;
  const double walkSeconds = best([&] {
    // best calls this three times. Without the reset, 50,000 files would be reported as 150,000.
    walked = 0;
    kv::SenderStats counters;
    auto result = kv::walkTree(root, kv::Filter{}, {.ownerAndMode = true}, counters, {},
                               [&](kv::DirListing& listing) -> kv::Status {
                                 // Only regular entries add to the count; folders add nothing. The
                                 // empty Status returned below means success and lets the walk go
                                 // on.
                                 for (const auto& e : listing.entries) walked += e.isFile();
                                 return {};
                               });
    if (!result) std::fprintf(stderr, "walk failed: %s\n", result.error().text().c_str());
  });
  // The result is discarded, so the rate printed for scanPath rests on the requested number of
  // files, not on a count of what it found.
  const double scanSeconds = best([&] { (void)kv::scanPath(root, {.defaultExcludes = true}, {}); });
  // One reading covers both walks, because a peak can't be split between them afterwards.
  const long rssAfter = maxRssKiB(RUSAGE_SELF);
  const double findSeconds = best([&] { runFind(root); });

  std::printf("tree: %d files in %s\n", files, root.c_str());
  std::printf("walkTree: %lld files, %.3f s, %.0f files/s\n", static_cast<long long>(walked), walkSeconds,
              static_cast<double>(walked) / walkSeconds);
  std::printf("scanPath: %.3f s, %.0f files/s\n", scanSeconds, files / scanSeconds);
  std::printf("find -printf: %.3f s, %.0f files/s\n", findSeconds, files / findSeconds);
  // Below 1 means walkTree was faster: 0.05 s against 0.10 s prints 0.50. The time for find
  // includes starting its process.
  std::printf("walkTree time / find time: %.2f\n", walkSeconds / findSeconds);
  std::printf("peak RSS: %ld KiB before the walks, %ld KiB after (find: %ld KiB)\n", rssBefore, rssAfter,
              maxRssKiB(RUSAGE_CHILDREN));

  // With an error code, remove_all reports a failure here instead of throwing, so a failed cleanup
  // doesn't change the exit code.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
