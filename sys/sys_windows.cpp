// Windows implementation of the system helpers. Paths and texts are UTF-8
// inside the program and UTF-16 at the Win32 calls. The Linux-only account
// functions report nothing here.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <shellapi.h>
#include <winioctl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sys/accounts.hpp"
#include "sys/errors.hpp"
#include "sys/sys.hpp"
#include "sys/win_util.hpp"

namespace kv {

namespace {

// An argument free of blanks, tabs and quotes passes unchanged. An empty one still gets its
// quotes, or it would vanish from the command line. Inside quotes, each quote gets a backslash: a
// "b" becomes "a \"b\"".
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (wchar_t c : arg) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

// Runs netsh with the given arguments, waits for it and returns its exit
// code and combined output.
Result<std::pair<DWORD, std::string>> runNetsh(const std::vector<std::string>& args) {
  // TRUE makes both pipe ends inheritable, which the child needs for the write end. The read end
  // is taken out again below, so that the child does not get it too.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return fail(sysError(::GetLastError(), "CreatePipe"));
  // From here the owners close both ends on every return; the raw values stay usable as long as
  // the owners hold them.
  UniqueHandle reader(readEnd), writer(writeEnd);
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  std::wstring cmd = L"netsh.exe";
  for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  // Both outputs share one pipe, so an error text of netsh lands in the returned string beside its
  // normal output.
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Handles must be
  // inherited (TRUE), or the standard handles set above would mean nothing in the child.
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return fail(sysError(::GetLastError(), "netsh"));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  writer.reset();  // the child holds the only write end now

  // The output is read to its end before the wait: a child that has filled the pipe blocks until
  // somebody reads, and waiting for it first would never end. ReadFile fails, and ends the loop,
  // once the last write end is closed.
  std::string output;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) output.append(buf, got);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  // Stays 1, a failure, if the exit code cannot be read.
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  return std::pair{code, output};
}

// Adds the text form of one address. Loopback, link-local and unspecified addresses, other
// families and texts already in the list are dropped, so a caller may pass the same address from
// several sources and its first place counts.
void appendAddress(std::vector<std::string>& out, const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a6->s6_addr + 12, 4);
      appendAddress(out, reinterpret_cast<const sockaddr*>(&v4));
      return;
    }
    if (IN6_IS_ADDR_LOOPBACK(a6) || IN6_IS_ADDR_LINKLOCAL(a6) || IN6_IS_ADDR_UNSPECIFIED(a6)) return;
    ::inet_ntop(AF_INET6, a6, text, sizeof text);
  } else if (sa->sa_family == AF_INET) {
    const auto* a4 = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    unsigned long host = ntohl(a4->s_addr);
    if ((host >> 24) == 127 || (host >> 16) == 0xA9FE || host == 0) return;
    ::inet_ntop(AF_INET, a4, text, sizeof text);
  } else {
    return;
  }
  // The text is still empty if inet_ntop failed; nothing is added then.
  if (text[0] && std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
}

}  // namespace

// The first figure is what the calling user may still fill, which a quota can make smaller than
// the free space of the volume. The free total is fetched but not returned.
Result<DiskSpace> diskFree(const std::string& folder) {
  ULARGE_INTEGER available{}, total{}, totalFree{};
  if (!::GetDiskFreeSpaceExW(widen(folder).c_str(), &available, &total, &totalFree))
    return fail(sysError(static_cast<int>(::GetLastError()), "GetDiskFreeSpaceEx", folder));
  return DiskSpace{static_cast<std::int64_t>(available.QuadPart), static_cast<std::int64_t>(total.QuadPart)};
}

// Judges the token of this process, not the account: an administrator's process that was started
// without elevation gives false. A failed query counts as false too.
bool isAdmin() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  UniqueHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

std::vector<std::string> fixedDrives() {
  return fixedDrivesFrom(::GetLogicalDrives(),
                         [](const std::string& root) { return ::GetDriveTypeW(widen(root).c_str()); });
}

bool isDiskFull(const Error& err) {
  int code = err.sysErrno();
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

// Returns the name of the rule, which firewallClose takes to delete it again.
Result<std::string> firewallOpen(int port) {
  auto run = runNetsh(firewallAddArgs(port));
  if (!run) return fail(Error::plain(run.error().text()));
  // A netsh that ran but refused is no error to runNetsh, so its exit code needs this check of its
  // own.
  if (run->first != 0) return fail(Error::plain(fmt::format("exit status {}: {}", run->first, run->second)));
  return firewallRuleName(port);
}

// The result of netsh is dropped, so a failed deletion goes unnoticed by the caller. An empty name
// starts no process at all.
void firewallClose(const std::string& ruleName) {
  if (ruleName.empty()) return;
  (void)runNetsh(firewallDeleteArgs(ruleName));
}

Status dropPrivileges(const std::string&, const std::vector<std::string>&) { return {}; }
unsigned processUmask() { return 0; }
// Windows owners are not numbers: no account is ever found.
struct AccountLookup::Files {};
AccountLookup::AccountLookup(AccountSources sources) : sources_(std::move(sources)) {}
AccountLookup::~AccountLookup() = default;
std::optional<AccountEntry> AccountLookup::byName(AccountDb, std::string_view) { return std::nullopt; }
std::optional<AccountEntry> AccountLookup::byId(AccountDb, std::uint32_t) { return std::nullopt; }
std::string AccountLookup::nameOf(AccountDb, std::uint32_t) { return {}; }
std::optional<std::uint32_t> AccountLookup::idOf(AccountDb, std::string_view) { return std::nullopt; }
std::optional<AccountEntry> AccountLookup::askSystem(AccountDb, const std::string&, bool) { return std::nullopt; }
bool plausibleAccountName(std::string_view) { return false; }

std::string lookupUserName(std::uint32_t) { return {}; }
std::string lookupGroupName(std::uint32_t) { return {}; }
std::optional<std::uint32_t> lookupUID(const std::string&) { return std::nullopt; }
std::optional<std::uint32_t> lookupGID(const std::string&) { return std::nullopt; }
std::string ownerString(const struct stat&) { return {}; }

// The address used for outgoing traffic comes first, then the other IPv4 addresses, then IPv6.
// Failures only shorten the list.
std::vector<std::string> localAddresses() {
  std::vector<std::string> out;
  // Connecting a UDP socket sends nothing; it makes the system choose a route and with it the
  // local address, which getsockname then reads. The destination is from a range reserved for
  // documentation and need not answer.
  SOCKET sock = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock != INVALID_SOCKET) {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &dest.sin_addr);
    sockaddr_storage local{};
    int len = sizeof local;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&dest), sizeof dest) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      appendAddress(out, reinterpret_cast<sockaddr*>(&local));
    ::closesocket(sock);
  }

  ULONG size = 16384;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // When the buffer is too small, the call writes the size it needs into size. The adapter list
  // may grow between two calls, so one retry might not do. rc starts as an overflow to let the
  // first round run.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // After a third overflow or another error, the address found by the socket is still returned.
  if (rc != NO_ERROR) return out;
  for (int pass = 0; pass < 2; ++pass)
    for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad; ad = ad->Next)
      for (auto* ua = ad->FirstUnicastAddress; ua; ua = ua->Next) {
        const sockaddr* sa = ua->Address.lpSockaddr;
        bool v4 = sa->sa_family == AF_INET ||
                  (sa->sa_family == AF_INET6 &&
                   IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr));
        // IPv4, mapped addresses included, matches in pass 0 and the rest in pass 1, so each entry
        // is offered exactly once.
        if (v4 == (pass == 0)) appendAddress(out, sa);
      }
  return out;
}

std::string hostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // Goes in as the room including the terminator and comes back as the length without it, so name
  // and size describe the text exactly.
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size)) return {};
  return narrow({name, size});
}

std::string currentUserName() {
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!::GetUserNameW(name, &size)) return {};
  // Unlike GetComputerNameW, this call counts the terminator in the returned size, so the text is
  // read up to its null instead.
  std::string user = narrow(name);
  if (auto slash = user.rfind('\\'); slash != std::string::npos) user.erase(0, slash + 1);
  return user;
}

std::string runningSystemId() { return {}; }

// The path must exist. Access 0 is enough to ask for the name, and FILE_FLAG_BACKUP_SEMANTICS is
// required to open a folder.
Result<std::string> realPath(const std::string& path) {
  // Opening the path and asking for the final name resolves symbolic links,
  // junctions and mapped drives as the file system itself does.
  UniqueHandle h(::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE)
    return fail(sysError(static_cast<int>(::GetLastError()), "CreateFile", path));
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  // A buffer that is too small returns the size needed with the terminator, a success the length
  // without it. For 300 characters the first call returns 301, the second 300.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0) return fail(sysError(static_cast<int>(::GetLastError()), "GetFinalPathNameByHandle", path));
  buf.resize(n);
  std::string out = narrow(buf);
  // The longer prefix must be tested first, or \\?\UNC\server\share would end as UNC\server\share
  // instead of \\server\share.
  if (out.starts_with("\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  if (out.starts_with("\\\\?\\")) return out.substr(4);
  return out;
}

// No value means the path could not be examined, a link without a reachable target included; false
// means it exists and is no folder.
std::optional<bool> examineIsDir(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Links are examined at their target, like stat on Linux.
    auto real = realPath(path);
    if (!real) return std::nullopt;
    if (!::GetFileAttributesExW(widen(*real).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  }
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// False also stands for a folder that cannot be listed. For C:\data the pattern is \\?\C:\data\*.
bool folderHasEntries(const std::string& path) {
  std::wstring pattern = longPath(path);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  do {
    std::wstring_view n = data.cFileName;
    // A listing may begin with these two even in an empty folder, so a first hit proves nothing.
    if (n != L"." && n != L"..") {
      found = true;
      break;
    }
  } while (::FindNextFileW(h, &data));
  ::FindClose(h);
  return found;
}

// Ignores its parameters: the process command line is UTF-16, while a narrow argv may have lost
// characters to the ANSI code page. The program name at index 0 is left out.
std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return out;
  for (int i = 1; i < count; ++i) out.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::optional<std::string> readLinkTarget(const std::string& path) {
  // The reparse data of a symbolic link or junction; windows.h does not
  // declare its layout for user mode, so the header fields are read by hand.
  UniqueHandle h(::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr));
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; without it the handle would belong to the
  // target.
  if (h.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()),
                         &got, nullptr) || got < 20)
    return std::nullopt;
  ULONG tag = 0;
  std::memcpy(&tag, buf.data(), 4);
  // Both layouts start with four name offsets/lengths after the 8-byte
  // header; a symbolic link has an extra flags field before its names.
  std::size_t names = 16;
  if (tag == IO_REPARSE_TAG_SYMLINK) names = 20;
  else if (tag != IO_REPARSE_TAG_MOUNT_POINT) return std::nullopt;
  USHORT offset = 0, length = 0;
  std::memcpy(&offset, buf.data() + 12, 2);  // print name
  std::memcpy(&length, buf.data() + 14, 2);
  // Offset and length come from the disk and count bytes from the start of the names. With names
  // 16, offset 20 and length 16, at least 52 bytes must have arrived; else the copy would read
  // past the data.
  if (names + offset + length > got) return std::nullopt;
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buf.data() + names + offset, length);
  return narrow(target);
}

Result<std::string> currentDirectory() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  // The first call returns the size with the terminator, the second the length without it, so the
  // later resize cuts the terminator off.
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  if (n == 0) return fail(sysError(static_cast<int>(::GetLastError()), "GetCurrentDirectory"));
  buf.resize(n);
  return narrow(buf);
}

std::string systemHomeDir() {
  const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
  return profile ? narrow(profile) : std::string();
}

std::string userConfigDir() {
  const wchar_t* appData = ::_wgetenv(L"APPDATA");
  return appData && *appData ? narrow(appData) : std::string();
}

}  // namespace kv
