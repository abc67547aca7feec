/*
 * Does the Win32 side of the temporary folder, program path, folder creation and append files.
 * Paths are UTF-16 at the system calls and narrow strings elsewhere, converted at each call.
 * Failures reported by the system go through lastError, while conditions found by the code itself
 * pass a fixed Win32 code to sysError.
 */
#include <windows.h>

#include <algorithm>

#include "core/path.hpp"
#include "sys/errors.hpp"
#include "sys/files.hpp"
#include "sys/win_util.hpp"

namespace kv {

namespace {

// Reads the thread's last error, so call it directly after the failed call, before another one
// overwrites the value.
Error lastError(const char* op, const std::string& path) {
  return sysError(static_cast<int>(::GetLastError()), op, path);
}

class WindowsAppendFile final : public AppendFile {
 public:
  WindowsAppendFile(UniqueHandle handle, std::string path) : handle_(std::move(handle)), path_(std::move(path)) {}

  Status write(std::string_view data) override {
    while (!data.empty()) {
      DWORD put = 0;
      // WriteFile takes a 32-bit length, so one call is given at most 1 GiB; 3 GiB of data needs
      // at least three rounds.
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      if (!::WriteFile(handle_.get(), data.data(), want, &put, nullptr)) return fail(lastError("write", path_));
      data.remove_prefix(put);
    }
    return {};
  }

 private:
  UniqueHandle handle_;
  std::string path_;
};

}  // namespace

std::string tempFolder() {
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // The length n leaves out the terminating null. The loop below stops at three characters so that
  // a drive root such as "C:\" keeps its separator.
  std::string out = n ? narrow({buf, n}) : std::string("C:\\Windows\\Temp");
  while (out.size() > 3 && (out.ends_with('\\') || out.ends_with('/'))) out.pop_back();
  return out;
}

std::string programFile() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A path that does not fit is cut and n equals the buffer size, so just a smaller n proves it
    // complete. Otherwise the buffer doubles, from 260 to 520 characters and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Status makeFolders(const std::string& path) {
  if (path.empty()) return fail(sysError(ERROR_PATH_NOT_FOUND, "mkdir", path));
  DWORD attrs = ::GetFileAttributesW(longPath(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(sysError(ERROR_DIRECTORY, "mkdir", path));
  }
  std::size_t sep = path.find_last_of("\\/");
  // A separator at index 2 follows a drive, as in "C:\logs", and "C:" is not a folder to create.
  // For "C:\a\b" the index is 4, so "C:\a" is made first.
  if (sep != std::string::npos && sep > 2) KV_TRY(makeFolders(path.substr(0, sep)));
  if (!::CreateDirectoryW(longPath(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(lastError("mkdir", path));
  return {};
}

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& folder, const std::string& name) {
  const std::string path = joinPath(folder, name);
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes each write land at the end. Others may read or
  // append meanwhile, but not delete or rename the file, as FILE_SHARE_DELETE is absent.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not its target.
  UniqueHandle handle(::CreateFileW(longPath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, which is not null, so testing the
  // pointer for null would miss it.
  if (handle.get() == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  return std::unique_ptr<AppendFile>(new WindowsAppendFile(std::move(handle), path));
}

}  // namespace kv
