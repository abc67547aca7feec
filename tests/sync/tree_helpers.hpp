// Helpers for the walker and scan tests: special files, a child process that
// gives up root so that file modes really deny access, and a compact text
// form of what a walk delivered.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "sync/walk.hpp"

namespace kv::test {

inline constexpr unsigned kNobody = 65534;

inline void makeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path);
}

// A socket file, left behind by a socket that is closed again.
inline void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("bind " + path);
}

// Runs `work` in a forked child that, when the tests run as root, first
// becomes the account nobody (65534), and returns the text it produced. The
// tree must be reachable for that account; access the modes deny is then
// really denied, also in CI where the tests run as root.
inline std::string runUnprivileged(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(90);
    std::string out = work();
    for (std::size_t at = 0; at < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(91);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// Entry names with a zero character (hex wire form) readable in test output.
inline std::string printable(std::string_view wire) {
  std::string out;
  for (char c : wire) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

// One line per listing ("rel {wire path} [err]: kind:name ..."; the wire
// path only where it differs from rel), then one per note ("level text"),
// then the non-zero walk counters. An entry shows a non-zero size after
// "=", its link target after "->" ("(dir)" when marked as a folder link),
// and its digest after "#".
struct WalkText {
  std::string root;
  char separator = '/';
  std::string text;

  void addListing(const DirListing& listing) {
    text += listing.rel.empty() ? "." : listing.rel;
    std::string wire;
    for (const auto& element : listing.wire) wire += (wire.empty() ? "" : "/") + printable(element);
    if (wire != listing.rel) text += " {" + wire + "}";
    if (!listing.err.empty()) text += " [" + listing.err + "]";
    text += ":";
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      const Entry& e = listing.entries[i];
      text += " " + std::string(jsonText(e.kind)) + ":" + printable(e.name);
      if (e.size) text += "=" + std::to_string(e.size);
      if (!e.target.empty()) text += "->" + printable(e.target);
      if (e.linkDir) text += "(dir)";
      if (!e.hash.empty()) text += "#" + e.hash;
    }
    text += "\n";
  }
  void addCounters(const SenderStats& s) {
    const std::pair<const char*, std::int64_t> counters[] = {
        {"dirs", s.dirs},         {"excluded", s.excluded},         {"unreadable", s.unreadable},
        {"renamed", s.renamed},   {"links_skipped", s.linksSkipped}, {"specials", s.specials},
        {"junctions", s.junctions}};
    text += "counters:";
    for (const auto& [name, value] : counters)
      if (value) text += " " + std::string(name) + "=" + std::to_string(value);
    text += "\n";
  }
};

// Walks `root` and returns the listings (first), the notes and the counters
// as text; a failed walk adds "error: " and the error's short text.
inline std::string walkText(WalkSystem& system, const std::string& root, const WalkOptions& options,
                            const Filter& filter = {}) {
  WalkText out{root, system.system() == PathSystem::Windows ? '\\' : '/', {}};
  std::string notes;
  SenderStats counters;
  auto result = walkTree(
      system, root, filter, options, counters,
      [&](LogLevel level, std::string text) { notes += std::string(logLevelCode(level)) + " " + text + "\n"; },
      [&](DirListing& listing) -> Status {
        out.addListing(listing);
        return {};
      });
  out.text += notes;
  out.addCounters(counters);
  if (!result) out.text += "error: " + errText(result.error()) + "\n";
  return out.text;
}

inline std::string walkText(const std::string& root, const WalkOptions& options, const Filter& filter = {}) {
  return walkText(localWalkSystem(), root, options, filter);
}

}  // namespace kv::test
