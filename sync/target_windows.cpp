// The Receiver's file system on Windows. Every open folder keeps a handle
// opened without FILE_SHARE_DELETE, so that it cannot be renamed away or
// replaced by a link or junction while the Receiver works in it; entries
// are opened with FILE_FLAG_OPEN_REPARSE_POINT, so a link in the last
// element is the link itself and never what it points to. Names are UTF-8
// inside the program and UTF-16 at the Win32 calls. Owners and modes are
// not Windows concepts here: those calls do nothing.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <utility>

#include "sync/target.hpp"
#include "sys/errors.hpp"
#include "sys/sys.hpp"
#include "sys/time_grain.hpp"
#include "sys/win_util.hpp"

namespace kv {
namespace {

constexpr LocalText kMountPoint{"dort ist ein anderes Dateisystem eingehängt – es wird nicht gelöscht",
                                "another file system is mounted there – it is not deleted"};

// Reads the thread's last Win32 error, so it must run straight after the failed call, before
// another API call can replace the code.
Error lastError(const char* op, const std::string& path) {
  return sysError(static_cast<int>(::GetLastError()), op, path);
}

// Accepts exactly one path element. The explicit length 3 keeps the NUL in the search set; without
// it the view would end before the NUL, and a name with one inside would pass.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Converts nanoseconds since 1970 to FILETIME, which counts 100 ns ticks from 1601; the constant
// is the distance between the two starts. So 0 gives 116444736000000000, and 1000000050 adds
// 10000000 ticks, the last 50 ns being lost. The division comes first, so no 64-bit input
// overflows.
FILETIME fileTime(std::int64_t nanos) {
  std::int64_t ticks = nanos / 100 + 116444736000000000;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffff);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// Sole owner of a Win32 handle that CloseHandle may close. INVALID_HANDLE_VALUE marks the empty
// state, which is also what CreateFileW returns on failure. Moving empties the source, so a handle
// is closed once. Search handles from FindFirstFileExW don't belong in here, as they need
// FindClose.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    // Without this test, moving a handle onto itself would close it and then keep nothing.
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~Handle() { reset(); }
  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Hands the handle to the caller, who must close it from then on.
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

Result<FileInfo> infoOf(HANDLE h, const std::string& path) {
  FileInfo info;
  if (!fileInfoFromHandle(h, info)) return fail(lastError("GetFileInformationByHandle", path));
  return info;
}

// Opens an entry itself, a link or junction included.
Result<Handle> openEntry(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD extraFlags = 0) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all; for files it does no
  // harm here.
  HANDLE h = ::CreateFileW(longPath(path).c_str(), access, share, nullptr, disposition,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | extraFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("CreateFile", path));
  return Handle(h);
}

// For short openings that only look at or change attributes: others may go on reading, writing,
// renaming or deleting meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders are held without FILE_SHARE_DELETE: nobody can rename or remove them meanwhile.
constexpr DWORD kSharePinned = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The two null arguments leave the creation and access times as they are. The handle must have
// been opened with FILE_WRITE_ATTRIBUTES.
Status setTimeOf(HANDLE h, std::int64_t mtime, const std::string& path) {
  FILETIME ft = fileTime(mtime);
  if (!::SetFileTime(h, nullptr, nullptr, &ft)) return fail(lastError("SetFileTime", path));
  return {};
}

// An open file that works through its handle alone; the path serves only for error messages. Reads
// and writes share the handle's one file position, which truncate moves as well.
class WindowsFile final : public TargetFile {
 public:
  WindowsFile(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  // Returns what one ReadFile call delivers, at most 1 GiB, so the result may be shorter than the
  // buffer. Zero for a non-empty buffer means the end of the file.
  Result<std::size_t> read(std::span<char> buf) override {
    DWORD got = 0;
    // ReadFile takes a 32-bit length; without the cap, a buffer of exactly 4 GiB would be cast to
    // 0 and look like the end of the file.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    if (!::ReadFile(h_.get(), buf.data(), want, &got, nullptr)) return fail(lastError("ReadFile", path_));
    return static_cast<std::size_t>(got);
  }

  // Returns success only when all the data is written. Each round sends at most 1 GiB and drops
  // what was accepted, so 2.5 GiB takes at least three rounds. After a failure, part of the data
  // may already be in the file.
  Status write(std::string_view data) override {
    while (!data.empty()) {
      DWORD put = 0;
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      if (!::WriteFile(h_.get(), data.data(), want, &put, nullptr)) return fail(lastError("WriteFile", path_));
      data.remove_prefix(put);
    }
    return {};
  }

  Status truncate(std::int64_t length) override {
    LARGE_INTEGER at;
    at.QuadPart = length;
    // SetEndOfFile cuts or extends the file at the current position, so the position has to be
    // moved first. It stays at the new end, and the next read or write starts there.
    if (!::SetFilePointerEx(h_.get(), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(h_.get()))
      return fail(lastError("SetEndOfFile", path_));
    return {};
  }

  Status setOwner(std::uint32_t, std::uint32_t) override { return {}; }
  Status setMode(std::uint32_t) override { return {}; }
  Status setMtime(std::int64_t mtime) override { return setTimeOf(h_.get(), mtime, path_); }

  Status close() override {
    // The handle is given up before it is closed, so the destructor cannot close it again, even if
    // CloseHandle fails. A second close finds nothing to do and succeeds.
    HANDLE h = h_.release();
    if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) return fail(lastError("CloseHandle", path_));
    return {};
  }

 private:
  Handle h_;
  std::string path_;
};

// Combines a pinned handle with the folder's path. Calls on entries build a path from path_ and
// one checked name; that path keeps meaning the same folder because h_ blocks its renaming. Calls
// on the folder itself, such as its time and identity, mostly use the handle.
class WindowsFolder final : public TargetFolder {
 public:
  WindowsFolder(Handle h, std::string path, std::shared_ptr<const Held> held = nullptr)
      : h_(std::move(h)), path_(std::move(path)), held_(std::move(held)) {}

  Result<FileInfo> examine(const std::string& name) override {
    std::string path = KV_TRY(child(name));
    Handle h = KV_TRY(openEntry(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING));
    return infoOf(h.get(), path);
  }

  // Walks down one element at a time, so that a link in the middle of the path is noticed and not
  // followed. For "a/b" the rounds take "a" (at 0, end 1) and "b" (at 2, end 3), then at is 4 and
  // the loop ends. An empty path, a doubled slash or a trailing slash yields an empty element and
  // is refused.
  Result<std::unique_ptr<TargetFolder>> openFolder(std::string_view rel) override {
    std::string path = path_;
    Handle h;
    for (std::size_t at = 0; at <= rel.size();) {
      // In the last round find returns npos, which min turns into the end of the string.
      std::size_t end = std::min(rel.find('/', at), rel.size());
      std::string element(rel.substr(at, end - at));
      if (!plainName(element)) return fail(sysError(ERROR_INVALID_NAME, "open", element));
      path = join(path, element);
      // Each folder on the way is pinned before the next is opened in it.
      Handle next = KV_TRY(openEntry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                     kSharePinned, OPEN_EXISTING));
      FileInfo info = KV_TRY(infoOf(next.get(), path));
      // Anything not reported as a folder ends the walk here, before a further element could be
      // resolved through it.
      if (info.type != FileType::Folder) return fail(sysError(ERROR_DIRECTORY, "open", path));
      // This closes the handle of the folder before, which therefore stays open until the next one
      // is opened and checked.
      h = std::move(next);
      at = end + 1;
    }
    return std::unique_ptr<TargetFolder>(new WindowsFolder(std::move(h), std::move(path)));
  }

  Status readNames(NameList& names) override {
    WIN32_FIND_DATAW data{};
    // FindExInfoBasic leaves out the short 8.3 names, which are not needed, and the large fetch
    // asks for more entries per query.
    HANDLE h = ::FindFirstFileExW((longPath(path_) + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("FindFirstFile", path_));
    do {
      if (std::wcscmp(data.cFileName, L".") && std::wcscmp(data.cFileName, L"..")) names.add(narrow(data.cFileName));
    } while (::FindNextFileW(h, &data));
    // The error has to be read before FindClose, which may overwrite it. ERROR_NO_MORE_FILES is
    // the normal end; with any other code the listing is incomplete and is reported as failed.
    DWORD err = ::GetLastError();
    ::FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return fail(sysError(static_cast<int>(err), "FindNextFile", path_));
    names.sort();
    return {};
  }

  // An existing entry of this name is an error here, unlike in makeRoot. The mode is ignored.
  Status makeFolder(const std::string& name, std::uint32_t) override {
    std::string path = KV_TRY(child(name));
    if (!::CreateDirectoryW(longPath(path).c_str(), nullptr)) return fail(lastError("CreateDirectory", path));
    return {};
  }

  // Removes one entry and never its contents: RemoveDirectoryW refuses a folder that isn't empty.
  // removeWithin therefore empties a folder first.
  Status removeEntry(const std::string& name) override {
    std::string path = KV_TRY(child(name));
    DWORD attributes = ::GetFileAttributesW(longPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(lastError("GetFileAttributes", path));
    // A folder link or junction is removed as a folder, which removes the link only.
    BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(longPath(path).c_str())
                                                      : ::DeleteFileW(longPath(path).c_str());
    if (!ok) return fail(lastError("remove", path));
    return {};
  }

  // Returns the first failure, though the removal goes on past it, so count is filled in either
  // case. An entry that goes completely adds 1, however much was inside. The keep rule is asked
  // about the contents only, not about the entry itself.
  Status removeTree(const std::string& name, const RemovalRules& rules, RemovalCount& count) override {
    std::string rel(rules.rel);
    Status first;
    if (removeWithin(name, rel, rules, count, first)) ++count.removed;
    return first;
  }

  Result<std::unique_ptr<TargetFile>> createFile(const std::string& name) override {
    std::string path = KV_TRY(child(name));
    // Deleting the old entry first means the new content goes to a new file: another hard link to
    // the old one keeps its data, and a link is removed instead of written through. CREATE_NEW
    // below then fails if something has taken the name in between.
    if (!::DeleteFileW(longPath(path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
      return fail(lastError("DeleteFile", path));
    Handle h = KV_TRY(openEntry(path, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, CREATE_NEW));
    return std::unique_ptr<TargetFile>(new WindowsFile(std::move(h), path));
  }

  Result<std::unique_ptr<TargetFile>> openFile(const std::string& name, FileAccess access) override {
    std::string path = KV_TRY(child(name));
    DWORD rights = access == FileAccess::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES;
    // Sharing only reads keeps others from writing, renaming or deleting the file while it is
    // open; the opening fails if someone already has it open for writing.
    Handle h = KV_TRY(openEntry(path, rights, FILE_SHARE_READ, OPEN_EXISTING));
    FileInfo info = KV_TRY(infoOf(h.get(), path));
    if (info.type != FileType::File) return fail(sysError(ERROR_INVALID_PARAMETER, "open", path));
    BY_HANDLE_FILE_INFORMATION data{};
    // Writing in place would change the content under every hard link of the file. A link count of
    // 1 is the ordinary case; from 2 on, opening for writing is refused, while reading stays
    // allowed.
    if (access == FileAccess::ReadWrite && ::GetFileInformationByHandle(h.get(), &data) && data.nNumberOfLinks > 1)
      return fail(sysError(ERROR_TOO_MANY_LINKS, "open", path));
    return std::unique_ptr<TargetFile>(new WindowsFile(std::move(h), path));
  }

  // Replaces an existing target file. A file from createFile or openFile must be closed before it
  // is renamed, because its handle does not share deletion. MOVEFILE_COPY_ALLOWED is absent, so a
  // move is never turned into a copy.
  Status rename(const std::string& from, const std::string& to) override {
    std::string source = KV_TRY(child(from));
    std::string target = KV_TRY(child(to));
    if (!::MoveFileExW(longPath(source).c_str(), longPath(target).c_str(), MOVEFILE_REPLACE_EXISTING))
      return fail(sysError(static_cast<int>(::GetLastError()), "rename", source, target));
    return {};
  }

  // Windows refuses to open a read-only file for writing or to delete it. Only that one bit is
  // cleared, the other attributes are written back, and an entry without it isn't touched.
  Status makeWritable(const std::string& name) override {
    std::string path = KV_TRY(child(name));
    DWORD attributes = ::GetFileAttributesW(longPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(lastError("GetFileAttributes", path));
    if ((attributes & FILE_ATTRIBUTE_READONLY) &&
        !::SetFileAttributesW(longPath(path).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY))
      return fail(lastError("SetFileAttributes", path));
    return {};
  }

  Status makeLink(const std::string& name, const std::string& target) override {
    std::string path = KV_TRY(child(name));
    // A link to an existing folder must be made as a folder link.
    std::string resolved = target;
    bool absolute = target.size() >= 2 && (target[1] == ':' || target.starts_with("\\\\"));
    if (!absolute) resolved = join(path_, target);
    DWORD attributes = ::GetFileAttributesW(longPath(resolved).c_str());
    // Lets an account without the symbolic link privilege create links where Windows is in
    // developer mode.
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // If the target can't be found, the link is made as a file link.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!::CreateSymbolicLinkW(longPath(path).c_str(), widen(target).c_str(), flags))
      return fail(sysError(static_cast<int>(::GetLastError()), "symlink", target, path));
    return {};
  }

  Result<std::string> readLink(const std::string& name) override {
    std::string path = KV_TRY(child(name));
    auto target = readLinkTarget(path);
    if (!target) return fail(sysError(ERROR_NOT_A_REPARSE_POINT, "readlink", path));
    return *target;
  }

  // Nothing is changed, but a bad name still fails as it would in the other calls. Whether the
  // entry exists is not checked.
  Status setOwnerOf(const std::string& name, std::uint32_t, std::uint32_t) override { return checkName(name); }
  Status setModeOf(const std::string& name, std::uint32_t) override { return checkName(name); }

  Status setMtimeOf(const std::string& name, std::int64_t mtime) override {
    std::string path = KV_TRY(child(name));
    // openEntry does not follow links, so for a link this sets the time of the link itself.
    Handle h = KV_TRY(openEntry(path, FILE_WRITE_ATTRIBUTES, kShareAll, OPEN_EXISTING));
    return setTimeOf(h.get(), mtime, path);
  }

  Status setOwner(std::uint32_t, std::uint32_t) override { return {}; }
  Status setMode(std::uint32_t) override { return {}; }
  Status setMtime(std::int64_t mtime) override { return setTimeOf(h_.get(), mtime, path_); }

  // Volume serial number and file index together tell whether two handles mean the same folder,
  // whatever paths they were opened by. The high half is widened before the shift: high 1 and low
  // 5 give 4294967301.
  Result<FolderId> identity() override {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(h_.get(), &data)) return fail(lastError("GetFileInformationByHandle", path_));
    return FolderId{data.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow};
  }

  std::int64_t timeGrain() override { return timeGrainOfHandle(h_.get()); }

  Result<std::unique_ptr<TargetFolder>> openParent() override {
    std::string parent = parentPath(path_, PathSystem::Windows);
    Handle h = KV_TRY(openEntry(parent, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                kSharePinned, OPEN_EXISTING));
    // Passing held_ on keeps the folders above pinned, even when this object is gone before the
    // parent.
    return std::unique_ptr<TargetFolder>(new WindowsFolder(std::move(h), std::move(parent), held_));
  }

  Result<std::string> realPath() override {
    wchar_t buf[32768];
    DWORD n = ::GetFinalPathNameByHandleW(h_.get(), buf, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // On success n is the length without the terminating NUL; a buffer that is too small yields
    // the size needed instead, so such a value must not be taken as a path.
    if (n == 0 || n >= 32768) return fail(lastError("GetFinalPathNameByHandle", path_));
    std::string path = narrow(buf);
    // Strips the long-path prefix: \\?\UNC\srv\share becomes \\srv\share, and \\?\C:\data becomes
    // C:\data. The UNC form is tested first because it also begins with the shorter prefix.
    if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + path.substr(8);
    if (path.starts_with("\\\\?\\")) return path.substr(4);
    return path;
  }

 private:
  // Removes the entry `name` with everything inside except what the rules
  // keep; `rel` is its path as the rules see it. True when it is gone;
  // otherwise what went inside it is counted, and a failure lands in
  // `first` unless one is there already.
  bool removeWithin(const std::string& name, std::string& rel, const RemovalRules& rules, RemovalCount& count,
                    Status& first) {
    // Keeps the first failure only; later ones are dropped, but the work on the remaining entries
    // goes on.
    auto note = [&first](const Error& err) {
      if (first) first = fail(err);
    };
    auto info = examine(name);
    if (!info) {
      // The entry has vanished on its own, which is the result wanted, so it counts as gone.
      if (info.error().sysErrno() == ERROR_FILE_NOT_FOUND) return true;
      note(info.error());
      return false;
    }
    // Links and junctions not reported as folders end here too, so the removal doesn't descend
    // through them. A dry run answers as if the entry had been removed.
    if (info->type != FileType::Folder) {
      if (rules.dryRun) return true;
      auto removed = removeEntry(name);
      if (!removed) note(removed.error());
      return removed.has_value();
    }
    auto sub = openFolder(name);
    if (!sub) {
      note(sub.error());
      return false;
    }
    NameList names;
    if (auto listed = (*sub)->readNames(names); !listed) {
      note(listed.error());
      return false;
    }
    // openFolder creates nothing but WindowsFolder objects, so the cast holds. It is needed to
    // call the private method on the subfolder, whose own pinned path the recursion then works
    // from.
    auto& folder = static_cast<WindowsFolder&>(**sub);
    std::int64_t gone = 0;
    bool stays = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string entry(names[i]);
      // One string serves the whole recursion: with rel "docs", the entry "old.txt" makes it
      // "docs/old.txt", and the resize below brings back "docs". Each path through the loop has to
      // reach that resize.
      const std::size_t mark = rel.size();
      if (!rel.empty()) rel += '/';
      rel += entry;
      // A kept entry isn't opened, so nothing below it is examined or counted; it also makes every
      // folder above it stay.
      if (rules.keep && rules.keep(entry, rel)) {
        ++count.kept;
        stays = true;
      } else if (folder.removeWithin(entry, rel, rules, count, first)) {
        ++gone;
      } else {
        stays = true;
      }
      rel.resize(mark);
    }
    // The subfolder's handle does not share deletion, so it must be closed before the folder can
    // be removed. The reference folder is dangling from here on.
    sub->reset();
    if (!stays && !rules.dryRun) {
      auto removed = removeEntry(name);
      if (!removed) note(removed.error());
      stays = !removed;
    }
    // Contents count singly only if their folder stays. With three entries of which one is kept,
    // kept rises by 1 and removed by 2. If all three go and the folder too, gone is dropped and
    // the caller counts the folder as 1.
    if (stays) count.removed += gone;
    return !stays;
  }

  static Status checkName(const std::string& name) {
    if (!plainName(name)) return fail(sysError(ERROR_INVALID_NAME, "open", name));
    return {};
  }
  // The name-based methods get their paths here, so a name can't lead out of the folder through
  // ".." or a separator.
  Result<std::string> child(const std::string& name) const {
    if (!plainName(name)) return fail(sysError(ERROR_INVALID_NAME, "open", name));
    return join(path_, name);
  }
  // Adds a separator only where none is there: "C:\" and "a" give C:\a. Slashes in the added part
  // become backslashes; the folder part stays as it is.
  static std::string join(const std::string& folder, const std::string& name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    for (char c : name) path += c == '/' ? '\\' : c;
    return path;
  }

  Handle h_;
  std::string path_;
  std::shared_ptr<const Held> held_;  // an adopted root: keeps the folders on its way pinned
};

// Holds no state of its own. Unlike the entry calls, examineRoot and openRoot follow a link in the
// last element, so a root may be given as a link.
class WindowsTargetSystem final : public TargetSystem {
 public:
  PathSystem system() const override { return PathSystem::Windows; }

  bool notFound(const Error& err) const override {
    int code = err.sysErrno();
    // The first code means that the last element is missing, the second that a folder on the way
    // to it is.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  }

  Result<FileInfo> examineRoot(const std::string& path) override {
    HANDLE h = ::CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("CreateFile", path));
    Handle held(h);
    // The handle is only borrowed here; held closes it once the information has been read.
    return infoOf(h, path);
  }

  Status makeRoot(const std::string& path) override {
    std::wstring wide = longPath(path);
    // Every prefix after the drive or share, from the top down.
    std::size_t start =
        wide.starts_with(L"\\\\?\\UNC\\") ? wide.find(L'\\', wide.find(L'\\', 8) + 1) : wide.find(L'\\', 4);
    // The offsets skip the part that can't be created. In \\?\UNC\srv\share\a the server name
    // begins at 8, the separators after it are at 11 and 17, and the walk starts at 17, behind the
    // share. For a drive path, the search from 4 finds the separator after the colon.
    for (std::size_t at = start; at != std::wstring::npos && at <= wide.size(); at = wide.find(L'\\', at + 1)) {
      std::wstring prefix = wide.substr(0, at);
      if (!prefix.empty() && !::CreateDirectoryW(prefix.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(lastError("CreateDirectory", path));
    }
    // The last element has no separator behind it, so the loop doesn't reach it. A folder that
    // already exists is no failure, so the call can be repeated.
    if (!::CreateDirectoryW(wide.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return fail(lastError("CreateDirectory", path));
    return {};
  }

  // FILE_WRITE_ATTRIBUTES is requested so that setMtime works on the root's handle.
  Result<std::unique_ptr<TargetFolder>> openRoot(const std::string& path) override {
    HANDLE h = ::CreateFileW(longPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             kSharePinned, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("CreateFile", path));
    return std::unique_ptr<TargetFolder>(new WindowsFolder(Handle(h), path));
  }

  Result<std::unique_ptr<TargetFolder>> adoptRoot(Held folder) override {
    if (folder.kind() != HeldKind::Folder) return fail(sysError(ERROR_DIRECTORY, "open", folder.path()));
    // The hold pins every folder on the way, so its path keeps naming it;
    // this second handle adds the right to set the folder's own time.
    std::string path = folder.path();
    // The second handle is opened while the hold is still in force, and only then does the hold
    // move into the new folder object, so the pin is never interrupted.
    Handle h = KV_TRY(openEntry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                kSharePinned, OPEN_EXISTING));
    return std::unique_ptr<TargetFolder>(
        new WindowsFolder(std::move(h), std::move(path), std::make_shared<const Held>(std::move(folder))));
  }
};

}  // namespace

// The default for a target system that doesn't override it: taking over a held folder is refused.
Result<std::unique_ptr<TargetFolder>> TargetSystem::adoptRoot(Held folder) {
  return fail(sysError(ERROR_NOT_SUPPORTED, "open", folder.path()));
}

// Created on the first call and shared by all callers; C++ makes that initialization thread-safe.
TargetSystem& localTargetSystem() {
  static WindowsTargetSystem system;
  return system;
}

Error mountPointError() { return Error::localized(kMountPoint); }

}  // namespace kv
