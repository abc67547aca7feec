// The walker's file system on Windows: folders are listed by path with
// FindFirstFileExW, entries examined with their reparse tag, so that symbolic
// links are links and junctions, mount points and other reparse points are
// reported as irregular (the walker decides what to do with them). Names are
// UTF-8 inside the program and UTF-16 at the Win32 calls. Files are opened
// later below the walked root one folder at a time, each opened without
// entering a reparse point and held without FILE_SHARE_DELETE while the
// next is opened in it, so that nothing swapped in after listing is followed.
#include <windows.h>

#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include "sync/walk.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/sys.hpp"
#include "sys/win_util.hpp"

namespace kv {
namespace {

// Reports on the entry itself or on what it leads to, by opening a handle for the query and
// closing it before returning. With FollowLinks::Yes the system resolves reparse points during the
// open, so the result describes the target.
Result<FileInfo> examineWide(const std::wstring& path, FollowLinks follow) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; without it examining any
  // folder would fail.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow == FollowLinks::Yes ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(sysError(static_cast<int>(::GetLastError()), "CreateFile"));
  FileInfo info;
  bool ok = fileInfoFromHandle(h, info);
  // Saved at once, since CloseHandle may replace the thread's last error.
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return fail(sysError(static_cast<int>(err), "GetFileInformationByHandle"));
  return info;
}

class WindowsSourceFile final : public SourceFile {
 public:
  explicit WindowsSourceFile(UniqueHandle h) : h_(std::move(h)) {}

  Result<std::size_t> read(std::span<char> buf) override {
    DWORD got = 0;
    // ReadFile counts in 32 bits. A span of exactly 4 GiB would be cast to 0 and look like the end
    // of the file, so a request is cut to 1 GiB and the caller gets a short read.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    if (!::ReadFile(h_.get(), buf.data(), want, &got, nullptr))
      return fail(sysError(static_cast<int>(::GetLastError()), "ReadFile"));
    return static_cast<std::size_t>(got);
  }

  Status rewind() override {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(h_.get(), start, nullptr, FILE_BEGIN))
      return fail(sysError(static_cast<int>(::GetLastError()), "SetFilePointerEx"));
    return {};
  }

  // Asks the open handle afresh on each call, so two results can be compared to detect a change in
  // between. Two queries are needed because the first structure has no change time.
  Result<FileVersion> version() override {
    BY_HANDLE_FILE_INFORMATION data{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(h_.get(), &data) ||
        !::GetFileInformationByHandleEx(h_.get(), FileBasicInfo, &basic, sizeof basic))
      return fail(sysError(static_cast<int>(::GetLastError()), "GetFileInformationByHandle"));
    FileVersion v;
    v.device = data.dwVolumeSerialNumber;
    // The index arrives in two halves; high 1 and low 2 give 0x100000002. The cast comes before
    // the shift because shifting a 32-bit value by 32 is undefined.
    v.file = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
    v.size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    v.mtime = unixNanos(data.ftLastWriteTime);
    // ChangeTime is a single 64-bit count in the same units as a FILETIME, so splitting it into
    // halves lets unixNanos convert both times alike.
    FILETIME changed{static_cast<DWORD>(basic.ChangeTime.QuadPart & 0xFFFFFFFF),
                     static_cast<DWORD>(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart) >> 32)};
    v.ctime = unixNanos(changed);
    return v;
  }

 private:
  UniqueHandle h_;
};

// While a file is open for reading with this mode, opens that ask for delete access fail, but
// other programs may still write to it.
constexpr DWORD kShareHeld = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Opens an entry itself, never what a reparse point leads to.
UniqueHandle openItself(const std::string& path, DWORD access) {
  return UniqueHandle(::CreateFileW(longPath(path).c_str(), access, kShareHeld, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Reads the thread's last error, so call it directly after the failure, before another Win32 call
// can replace the code.
Error openFailure(const std::string& path) {
  DWORD code = ::GetLastError();
  return sysError(static_cast<int>(code), "CreateFile", path);
}

// A regular file of `path` for reading; anything else in its place fails.
Result<std::unique_ptr<SourceFile>> openSourceFile(const std::string& path) {
  UniqueHandle h = openItself(path, GENERIC_READ);
  if (!validHandle(h)) return fail(openFailure(path));
  FileInfo info;
  // The type is taken from the handle that will be read, not from the path again, so the entry
  // checked and the entry read are the same one. A symbolic link was opened as itself and is
  // refused here as a Link.
  if (!fileInfoFromHandle(h.get(), info)) return fail(openFailure(path));
  if (info.type != FileType::File) return fail(changedSinceListing());
  return std::unique_ptr<SourceFile>(new WindowsSourceFile(std::move(h)));
}

class WindowsFolder final : public WalkFolder {
 public:
  // Only adoptSourceFolder passes a Held; folders made by openRoot and openChild have none and
  // rely on their path.
  explicit WindowsFolder(std::string path, std::shared_ptr<const Held> held = nullptr)
      : path_(std::move(path)), held_(std::move(held)) {}

  Status readNames(NameList& names) override {
    WIN32_FIND_DATAW data{};
    HANDLE h = ::FindFirstFileExW((longPath(path_) + L"\\*").c_str(), FindExInfoBasic, &data,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return fail(sysError(static_cast<int>(::GetLastError()), "FindFirstFile", path_));
    std::string name;
    do {
      // The continue jumps to the loop condition, which fetches the next entry, so skipping a dot
      // entry still advances.
      if (!std::wcscmp(data.cFileName, L".") || !std::wcscmp(data.cFileName, L"..")) continue;
      name.clear();
      appendNarrow(name, data.cFileName);
      names.add(name);
    } while (::FindNextFileW(h, &data));
    // FindNextFileW returns false both at the end and on failure; only this code tells them apart,
    // and it must be read before FindClose.
    DWORD err = ::GetLastError();
    ::FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return fail(sysError(static_cast<int>(err), "FindNextFile", path_));
    return {};
  }

  Result<FileInfo> examine(const char* name, FollowLinks follow) override {
    return examineWide(longPath(child(name)), follow);
  }

  Status readLink(const char* name, std::string& target) override {
    auto text = readLinkTarget(child(name));
    if (!text) return fail(sysError(ERROR_NOT_A_REPARSE_POINT, "readlink", child(name)));
    target = std::move(*text);
    return {};
  }

  Result<std::unique_ptr<WalkFolder>> openChild(const char* name) override {
    // Listing goes by path, so check here that the name still is a plain
    // folder and not a link or junction put in its place.
    std::string path = child(name);
    FileInfo info = KV_TRY(examineWide(longPath(path), FollowLinks::No));
    if (info.type != FileType::Folder) return fail(sysError(ERROR_DIRECTORY, "open", path));
    return std::make_unique<WindowsFolder>(std::move(path));
  }

  Result<std::unique_ptr<SourceFile>> openFile(const char* name) override { return openSourceFile(child(name)); }

  // For "a/b/c.txt" below C:\src, the loop opens C:\src\a and C:\src\a\b as folders, then leaves
  // with the path C:\src\a\b\c.txt for openSourceFile. A name without a slash opens no folder on
  // the way.
  Result<std::unique_ptr<SourceFile>> openFileBelow(std::string_view rel) override {
    std::vector<UniqueHandle> way;  // held until the file is open
    std::string path = path_;
    for (std::size_t at = 0; at <= rel.size();) {
      // After the last slash find returns npos, which min turns into the length, so the final
      // element ends the loop.
      std::size_t end = std::min(rel.find('/', at), rel.size());
      if (!path.empty() && path.back() != '\\') path += '\\';
      path.append(rel.substr(at, end - at));
      if (end == rel.size()) break;
      UniqueHandle h = openItself(path, FILE_READ_ATTRIBUTES);
      if (!validHandle(h)) return fail(openFailure(path));
      FileInfo info;
      if (!fileInfoFromHandle(h.get(), info)) return fail(openFailure(path));
      if (info.type != FileType::Folder) return fail(changedSinceListing());
      way.push_back(std::move(h));
      at = end + 1;
    }
    return openSourceFile(path);
  }

 private:
  std::string child(const char* name) const {
    std::string path = path_;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    return path += name;
  }

  std::string path_;
  std::shared_ptr<const Held> held_;  // keeps an adopted root and the folders on its way pinned
};

class WindowsWalkSystem final : public WalkSystem {
 public:
  PathSystem system() const override { return PathSystem::Windows; }

  Result<FileInfo> examinePath(const std::string& path) override {
    return examineWide(longPath(path), FollowLinks::Yes);
  }

  Result<std::unique_ptr<WalkFolder>> openRoot(const std::string& path) override {
    // examinePath follows links, so a root that is a link to a folder is accepted, whereas
    // openChild refuses one.
    FileInfo info = KV_TRY(examinePath(path));
    if (info.type != FileType::Folder) return fail(sysError(ERROR_DIRECTORY, "open", path));
    return std::make_unique<WindowsFolder>(path);
  }
};

}  // namespace

// On false, info is untouched and the cause is left in GetLastError for the caller. On success
// only time, size and type are set; other fields keep their values.
bool fileInfoFromHandle(void* handle, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION data{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandle(handle, &data) ||
      !::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
    return false;
  info.mtime = unixNanos(data.ftLastWriteTime);
  info.size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // Must be tested before the directory attribute: a junction carries both, and would otherwise
  // pass as a plain Folder and be descended into.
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

// Queries the handle already held, so the answer concerns that entry even if its path now names
// another.
Result<FileInfo> examineHeld(const Held& held) {
  FileInfo info;
  if (!fileInfoFromHandle(held.handle(), info))
    return fail(sysError(static_cast<int>(::GetLastError()), "GetFileInformationByHandle", held.path()));
  return info;
}

Result<std::unique_ptr<WalkFolder>> adoptSourceFolder(Held folder) {
  if (folder.kind() != HeldKind::Folder) return fail(sysError(ERROR_DIRECTORY, "open", folder.path()));
  // Copied first, because folder is moved from on the next line.
  std::string path = folder.path();
  return std::unique_ptr<WalkFolder>(new WindowsFolder(std::move(path), std::make_shared<const Held>(std::move(folder))));
}

Result<std::unique_ptr<SourceFile>> adoptSourceFile(Held file) {
  if (file.kind() != HeldKind::File) return fail(sysError(ERROR_INVALID_PARAMETER, "open", file.path()));
  HANDLE copy = INVALID_HANDLE_VALUE;
  HANDLE self = ::GetCurrentProcess();
  // The source file gets its own handle with the same access, which stays open whatever becomes of
  // the one in file. Both refer to one file object and so share its read position.
  if (!::DuplicateHandle(self, file.handle(), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return fail(sysError(static_cast<int>(::GetLastError()), "DuplicateHandle", file.path()));
  return std::unique_ptr<SourceFile>(new WindowsSourceFile(UniqueHandle(copy)));
}

}  // namespace kv
