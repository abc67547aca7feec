// Linux implementation of the system helpers.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/lang.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/accounts.hpp"
#include "sys/sys.hpp"

namespace kv {

namespace {

// Hands one tree to uid:gid without following links; a folder is opened
// with O_NOFOLLOW so that a link swapped in after the lstat is not entered.
Status chownTree(const std::string& path, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError(errno, "lstat", path));
  int rc;
  // lchown changes a link itself, not its target, so links inside the tree are handed over without
  // touching what they point to.
  do rc = ::lchown(path.c_str(), uid, gid);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(sysError(errno, "lchown", path));
  if (!S_ISDIR(st.st_mode)) return {};

  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open", path));
  // On success the DIR owns fd and closedir closes it; on failure fd is still ours, and errno is
  // saved before close can overwrite it.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return fail(sysError(err, "open", path));
  }
  // The names are gathered and the folder closed before descending, so a deep tree does not hold
  // one open descriptor per level.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) names.emplace_back(ent->d_name);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(sysError(err, "readdir", path));
  std::sort(names.begin(), names.end());
  std::string base = path.ends_with('/') ? path : path + "/";
  // The first failure ends the walk; entries handed over before it keep their new owner.
  for (const auto& name : names) KV_TRY(chownTree(base + name, uid, gid));
  return {};
}

// Normalises an interface address and appends its text unless it is of no
// use to a peer (loopback, link-local, unspecified) or already listed.
void appendAddress(std::vector<std::string>& out, const struct sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      struct sockaddr_in v4 {};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a6->s6_addr + 12, 4);
      appendAddress(out, reinterpret_cast<const struct sockaddr*>(&v4));
      return;
    }
    if (IN6_IS_ADDR_LOOPBACK(a6) || IN6_IS_ADDR_LINKLOCAL(a6) || IN6_IS_ADDR_UNSPECIFIED(a6)) return;
    if (!::inet_ntop(AF_INET6, a6, text, sizeof text)) return;
  } else if (sa->sa_family == AF_INET) {
    const auto* a4 = &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr;
    std::uint32_t host = ntohl(a4->s_addr);
    if ((host >> 24) == 127 || (host >> 16) == 0xA9FE || host == 0) return;
    if (!::inet_ntop(AF_INET, a4, text, sizeof text)) return;
  } else {
    return;
  }
  if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
}

// Mapped addresses count as IPv4 here because appendAddress lists them in IPv4 form.
bool isIPv4(const struct sockaddr* sa) {
  if (sa->sa_family == AF_INET) return true;
  return sa->sa_family == AF_INET6 &&
         IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr);
}

}  // namespace

Result<DiskSpace> diskFree(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return fail(sysError(errno, "statfs", folder));
  DiskSpace space;
  // Block counts are in units of f_frsize; both factors are widened before multiplying so that
  // large volumes do not overflow a narrower type. 1000 blocks of 4096 bytes give 4096000.
  space.freeBytes = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  space.totalBytes = static_cast<std::int64_t>(vfs.f_blocks) * static_cast<std::int64_t>(vfs.f_frsize);
  return space;
}

bool isAdmin() { return ::geteuid() == 0; }

std::vector<std::string> fixedDrives() { return {}; }

bool isDiskFull(const Error& err) {
  int code = err.sysErrno();
  return code == ENOSPC || code == EDQUOT || code == EROFS;
}

// Succeeds with an empty rule name, since no rule is created here.
Result<std::string> firewallOpen(int /*port*/) { return std::string(); }

void firewallClose(const std::string& /*ruleName*/) {}

// The account is resolved and checked before anything changes, so an unknown user leaves files and
// process as they were. A caller that is not root gets success with nothing done. A failure in a
// later step does not undo the earlier ones.
Status dropPrivileges(const std::string& user, const std::vector<std::string>& paths) {
  if (::geteuid() != 0) return {};
  AccountLookup accounts(AccountSources{.getent = ""});
  auto entry = accounts.byName(AccountDb::Users, user);
  if (!entry) return fail(Error::plain(fmt::format("Benutzer {} nicht gefunden", user)));
  auto uid = parseAccountId(entry->id);
  auto gid = parseAccountId(entry->groupId);
  // User number 0 is refused because switching to it would leave the process root.
  if (!uid || !gid || *uid == 0) return fail(Error::plain("kein gewöhnlicher Benutzer"));

  // The trees must be handed over while the process is still root; after setuid it could no longer
  // give files away.
  for (const auto& path : paths) KV_TRY(chownTree(path, *uid, *gid));
  gid_t group = *gid;
  // Groups go first and the user last, because setuid takes away the right to change groups.
  // setgroups replaces the supplementary list, which would otherwise keep the groups root was
  // started with.
  if (::setgroups(1, &group) != 0) return fail(sysError(errno, "setgroups"));
  if (::setgid(group) != 0) return fail(sysError(errno, "setgid"));
  if (::setuid(*uid) != 0) return fail(sysError(errno, "setuid"));
  return {};
}

unsigned processUmask() {
  // The kernel reports the mask without changing it; swapping it through 0
  // would let another thread create a file without any mask meanwhile.
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (fd.valid()) {
    auto text = readWholeFd(fd.get(), "/proc/self/status");
    // The leading newline ties the match to the start of a line, and 7 is the length of
    // "\nUmask:". The value is octal, so "0022" becomes 18.
    std::size_t at = text ? text->find("\nUmask:") : std::string::npos;
    if (at != std::string::npos) {
      char* end = nullptr;
      unsigned long mask = std::strtoul(text->c_str() + at + 7, &end, 8);
      // If end has not moved, no digits were read and the fallback below is used.
      if (end != text->c_str() + at + 7) return static_cast<unsigned>(mask);
    }
  }
  mode_t old = ::umask(0);
  ::umask(old);
  return old;
}

std::string ownerString(const struct stat& info) {
  std::string user = lookupUserName(info.st_uid);
  std::string group = lookupGroupName(info.st_gid);
  // Each half falls back on its own, so a known user with an unnamed group can give "daemon:1000".
  if (user.empty()) user = std::to_string(info.st_uid);
  if (group.empty()) group = std::to_string(info.st_gid);
  return user + ":" + group;
}

std::vector<std::string> localAddresses() {
  std::vector<std::string> out;
  // Connecting a UDP socket sends nothing but picks the outward interface.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.valid()) {
    struct sockaddr_in dest {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &dest.sin_addr);
    struct sockaddr_storage local {};
    socklen_t len = sizeof local;
    // The address of the outward route is appended first and so leads the list. If either call
    // fails, the list simply starts with the interfaces.
    if (::connect(sock.get(), reinterpret_cast<struct sockaddr*>(&dest), sizeof dest) == 0 &&
        ::getsockname(sock.get(), reinterpret_cast<struct sockaddr*>(&local), &len) == 0)
      appendAddress(out, reinterpret_cast<struct sockaddr*>(&local));
  }
  sock.reset();

  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The first pass takes IPv4 addresses, the second the rest, so IPv4 comes first. Interfaces
  // without an address have a null ifa_addr and are passed over.
  for (int pass = 0; pass < 2; ++pass)
    for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next)
      if (ifa->ifa_addr && isIPv4(ifa->ifa_addr) == (pass == 0)) appendAddress(out, ifa->ifa_addr);
  ::freeifaddrs(list);
  return out;
}

std::string hostName() {
  // The array is zeroed and its last byte withheld from gethostname, so the text is terminated
  // even if the name was cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string currentUserName() { return lookupUserName(::geteuid()); }

std::string runningSystemId() {
  UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  char text[64] = {};
  ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return {};
  std::string id(text, static_cast<std::size_t>(got));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

Result<std::string> realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(sysError(errno, "realpath", path));
  return std::string(resolved.get());
}

std::optional<bool> examineIsDir(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link gives nullopt, not false.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

bool folderHasEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  bool found = false;
  // Even an empty folder lists "." and "..", so the search stops only at another name.
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::vector<std::string> programArguments(int argc, char** argv) {
  // With argc 0 the range is empty instead of starting past its end.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> readLinkTarget(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error and adds no terminator. A completely filled
    // buffer may therefore be incomplete: a target of exactly 256 bytes is read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> currentDirectory() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // Only ERANGE means the buffer was too small; retrying after another error, such as a deleted
    // folder, would loop forever.
    if (errno != ERANGE) return fail(sysError(errno, "getcwd"));
    buf.resize(buf.size() * 2);
  }
}

std::string systemHomeDir() {
  // An empty HOME counts as unset; the account entry of the effective user then decides.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  AccountLookup accounts(AccountSources{.getent = ""});
  auto entry = accounts.byId(AccountDb::Users, ::geteuid());
  return entry ? entry->home : std::string();
}

std::string userConfigDir() {
  // A relative XDG_CONFIG_HOME is invalid by its own rules and ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  std::string home = systemHomeDir();
  if (home.empty()) return {};
  // A home of "/" gives "/.config", not "//.config".
  return home + (home.ends_with('/') ? ".config" : "/.config");
}

}  // namespace kv
