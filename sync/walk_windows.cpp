// The walker's file system on Windows: folders are listed by path with
// FindFirstFileExW, entries examined with their reparse tag, so that symbolic
// links are links and junctions, mount points and other reparse points are
// reported as irregular (the walker decides what to do with them). Names are
// UTF-8 inside the program and UTF-16 at the Win32 calls.
#include <io.h>
#include <windows.h>

#include <cwchar>
#include <memory>

#include "sync/walk.hpp"
#include "sys/sys.hpp"
#include "sys/win_util.hpp"

namespace kv {
namespace {

Result<FileInfo> examineWide(const std::wstring& path, FollowLinks follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow == FollowLinks::Yes ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(Error::system(static_cast<int>(::GetLastError()), "CreateFile"));
  FileInfo info;
  bool ok = fileInfoFromHandle(h, info);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return fail(Error::system(static_cast<int>(err), "GetFileInformationByHandle"));
  return info;
}

class WindowsFolder final : public WalkFolder {
 public:
  explicit WindowsFolder(std::string path) : path_(std::move(path)) {}

  Status readNames(NameList& names) override {
    WIN32_FIND_DATAW data{};
    HANDLE h = ::FindFirstFileExW((longPath(path_) + L"\\*").c_str(), FindExInfoBasic, &data,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return fail(Error::system(static_cast<int>(::GetLastError()), "FindFirstFile", path_));
    std::string name;
    do {
      if (!std::wcscmp(data.cFileName, L".") || !std::wcscmp(data.cFileName, L"..")) continue;
      name.clear();
      appendNarrow(name, data.cFileName);
      names.add(name);
    } while (::FindNextFileW(h, &data));
    DWORD err = ::GetLastError();
    ::FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return fail(Error::system(static_cast<int>(err), "FindNextFile", path_));
    return {};
  }

  Result<FileInfo> examine(const char* name, FollowLinks follow) override {
    return examineWide(longPath(child(name)), follow);
  }

  Status readLink(const char* name, std::string& target) override {
    auto text = readLinkTarget(child(name));
    if (!text) return fail(Error::system(ERROR_NOT_A_REPARSE_POINT, "readlink", child(name)));
    target = std::move(*text);
    return {};
  }

  Result<std::unique_ptr<WalkFolder>> openChild(const char* name) override {
    // Listing goes by path, so check here that the name still is a plain
    // folder and not a link or junction put in its place.
    std::string path = child(name);
    FileInfo info = KV_TRY(examineWide(longPath(path), FollowLinks::No));
    if (info.type != FileType::Folder) return fail(Error::system(ERROR_DIRECTORY, "open", path));
    return std::make_unique<WindowsFolder>(std::move(path));
  }

 private:
  std::string child(const char* name) const {
    std::string path = path_;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    return path += name;
  }

  std::string path_;
};

class WindowsWalkSystem final : public WalkSystem {
 public:
  PathSystem system() const override { return PathSystem::Windows; }

  Result<FileInfo> examinePath(const std::string& path) override {
    return examineWide(longPath(path), FollowLinks::Yes);
  }

  Result<std::unique_ptr<WalkFolder>> openRoot(const std::string& path) override {
    FileInfo info = KV_TRY(examinePath(path));
    if (info.type != FileType::Folder) return fail(Error::system(ERROR_DIRECTORY, "open", path));
    return std::make_unique<WindowsFolder>(path);
  }
};

}  // namespace

bool fileInfoFromHandle(void* handle, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION data{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandle(handle, &data) ||
      !::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
    return false;
  info.mtime = unixNanos(data.ftLastWriteTime);
  info.size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    info.type = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ? FileType::Link : FileType::Irregular;
  else if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    info.type = FileType::Folder;
  else
    info.type = FileType::File;
  return true;
}

WalkSystem& localWalkSystem() {
  static WindowsWalkSystem system;
  return system;
}

Result<FileInfo> examineDescriptor(int fd) {
  FileInfo info;
  if (!fileInfoFromHandle(reinterpret_cast<void*>(::_get_osfhandle(fd)), info))
    return fail(Error::system(static_cast<int>(::GetLastError()), "GetFileInformationByHandle"));
  return info;
}

}  // namespace kv
