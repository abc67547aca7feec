// Held files and folders on Windows: handles. Every folder on the way to a
// held entry is opened in turn with FILE_FLAG_OPEN_REPARSE_POINT (a link or
// junction is seen, never entered) and kept open without FILE_SHARE_DELETE,
// so that it can be neither renamed nor replaced while the entry is held;
// the path text built from those names therefore keeps naming the same place.
// Links and junctions are followed by hand under the same rules as on Linux.
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/path.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/held.hpp"
#include "sys/sys.hpp"
#include "sys/win_util.hpp"

namespace kv {
namespace {

const LocalText kLeaves{"der Weg führt aus dem freigegebenen Ordner", "the way leads out of the shared folder"};

constexpr int kMaxLinkHops = 40;
constexpr DWORD kSharePinned = FILE_SHARE_READ | FILE_SHARE_WRITE;

using Chain = std::vector<UniqueHandle>;

Error lastError(const char* op, const std::string& path) {
  return sysError(static_cast<int>(::GetLastError()), op, path);
}

struct EntryType {
  HeldKind kind = HeldKind::Other;
  bool link = false;  // a symbolic link or junction: followed by hand
};

bool typeOf(HANDLE h, EntryType& type) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
    type.link = true;
    return true;
  }
  type.kind = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? HeldKind::Folder : HeldKind::File;
  return true;
}

// Opens an entry itself (a link or junction is not entered), pinned.
UniqueHandle openPinned(const std::string& path, DWORD access) {
  return UniqueHandle(::CreateFileW(longPath(path).c_str(), access, kSharePinned, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

std::string childOf(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

void pushElements(std::vector<std::string>& pending, std::string_view rel) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t end = std::min(rel.find_first_of("/\\", at), rel.size());
    std::string_view part = rel.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
}

bool notFoundCode(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

struct HeldAccess {
  static Held make(UniqueHandle h, HeldKind kind, std::string path, std::shared_ptr<const void> chain) {
    Held held;
    held.handle_ = h.release();
    held.kind_ = kind;
    held.path_ = std::move(path);
    held.chain_ = std::move(chain);
    return held;
  }
};

Held::Held(Held&& other) noexcept
    : kind_(other.kind_),
      path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)),
      chain_(std::move(other.chain_)) {}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    kind_ = other.kind_;
    path_ = std::move(other.path_);
    chain_ = std::move(other.chain_);
  }
  return *this;
}

Held::~Held() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

bool Held::valid() const { return handle_ != INVALID_HANDLE_VALUE; }

Result<Held> Held::duplicate() const {
  if (kind_ == HeldKind::Folder) {
    // A handle of its own: a duplicated one would share the place in the
    // listing of the folder's entries with every other copy.
    UniqueHandle own(::ReOpenFile(handle_, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE, kSharePinned,
                                  FILE_FLAG_BACKUP_SEMANTICS));
    if (!validHandle(own)) return fail(lastError("ReOpenFile", path_));
    return HeldAccess::make(std::move(own), kind_, path_, chain_);
  }
  HANDLE copy = INVALID_HANDLE_VALUE;
  HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, handle_, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return fail(lastError("DuplicateHandle", path_));
  return HeldAccess::make(UniqueHandle(copy), kind_, path_, chain_);
}

Result<Held> holdPath(const std::string& path) {
  // Links are followed here: this is the path as the operator gave it.
  UniqueHandle h(::CreateFileW(longPath(path).c_str(), GENERIC_READ, kSharePinned, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!validHandle(h)) return fail(lastError("CreateFile", path));
  EntryType type;
  if (!typeOf(h.get(), type)) return fail(lastError("GetFileInformationByHandleEx", path));
  return HeldAccess::make(std::move(h), type.kind, cleanPath(path, PathSystem::Windows), nullptr);
}

Result<HeldLookup> holdBeneath(const Held& root, std::string_view rel, std::span<const std::string> rootTexts,
                               MissingFolders create) {
  if (root.kind() != HeldKind::Folder) return fail(notAFolder(root.path()));
  auto chain = std::make_shared<Chain>();
  std::vector<std::string> folders;  // the path of each folder in the chain
  std::vector<std::string> pending;
  pushElements(pending, rel);
  int hops = 0;
  auto current = [&]() -> const std::string& { return folders.empty() ? root.path() : folders.back(); };
  auto finish = [&](UniqueHandle h, HeldKind kind, std::string path) {
    HeldLookup out;
    out.entry = HeldAccess::make(std::move(h), kind, std::move(path), chain);
    return out;
  };
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      if (folders.empty()) return fail(Error::localized(kLeaves));
      folders.pop_back();
      chain->pop_back();
      continue;
    }
    std::string path = childOf(current(), name);
    UniqueHandle h = openPinned(path, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE);
    if (!validHandle(h)) {
      DWORD code = ::GetLastError();
      if (!notFoundCode(code)) return fail(sysError(static_cast<int>(code), "CreateFile", path));
      if (create == MissingFolders::Leave) {
        HeldLookup out;
        UniqueHandle self = openPinned(current(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE);
        if (!validHandle(self)) return fail(lastError("CreateFile", current()));
        out.entry = HeldAccess::make(std::move(self), HeldKind::Folder, current(), chain);
        out.missing.push_back(std::move(name));
        while (!pending.empty()) {
          out.missing.push_back(std::move(pending.back()));
          pending.pop_back();
        }
        return out;
      }
      if (!::CreateDirectoryW(longPath(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(lastError("CreateDirectory", path));
      h = openPinned(path, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE);
      if (!validHandle(h)) return fail(lastError("CreateFile", path));
    }
    EntryType type;
    if (!typeOf(h.get(), type)) return fail(lastError("GetFileInformationByHandleEx", path));
    if (type.link) {
      if (++hops > kMaxLinkHops) return fail(sysError(ERROR_CANT_RESOLVE_FILENAME, "open", path));
      auto target = readLinkTarget(path);
      if (!target || target->empty()) return fail(sysError(ERROR_CANT_RESOLVE_FILENAME, "readlink", path));
      if (!isAbsolutePath(*target, PathSystem::Windows)) {
        pushElements(pending, *target);
        continue;
      }
      std::string clean = cleanPath(*target, PathSystem::Windows);
      bool inside = false;
      for (const auto& text : rootTexts) {
        std::string base = cleanPath(text, PathSystem::Windows);
        if (!withinPath(clean, base, PathSystem::Windows)) continue;
        folders.clear();
        chain->clear();
        pushElements(pending, std::string_view(clean).substr(std::min(base.size(), clean.size())));
        inside = true;
        break;
      }
      if (!inside) return fail(Error::localized(kLeaves));
      continue;
    }
    if (type.kind == HeldKind::Folder) {
      chain->push_back(std::move(h));
      folders.push_back(std::move(path));
      continue;
    }
    if (!pending.empty()) return fail(notAFolder(path));
    if (type.kind == HeldKind::File) {
      // For reading now; the folders on the way stay pinned by the chain.
      h = openPinned(path, GENERIC_READ);
      if (!validHandle(h)) return fail(lastError("CreateFile", path));
      EntryType again;
      if (!typeOf(h.get(), again) || again.link || again.kind != HeldKind::File)
        return fail(sysError(ERROR_CANT_RESOLVE_FILENAME, "open", path));
    }
    return finish(std::move(h), type.kind, std::move(path));
  }
  if (folders.empty()) {
    HeldLookup out;
    out.entry = KV_TRY(root.duplicate());
    return out;
  }
  // The last folder is held by the entry itself, the others by the chain.
  UniqueHandle last = std::move(chain->back());
  chain->pop_back();
  return finish(std::move(last), HeldKind::Folder, folders.back());
}

Result<HeldLookup> holdBeneathNameByName(const Held& root, std::string_view rel,
                                         std::span<const std::string> rootTexts, MissingFolders create) {
  return holdBeneath(root, rel, rootTexts, create);
}

bool leavesHeldFolder(const Error& err) { return err.is(kLeaves); }

bool isNotFound(const Error& err) { return notFoundCode(static_cast<DWORD>(err.sysErrno())); }

Error notAFolder(const std::string& path) { return sysError(ERROR_DIRECTORY, "open", path); }

Result<std::string> realPathOf(const Held& held) {
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(held.handle(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(held.handle(), buf.data(), static_cast<DWORD>(buf.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (n == 0) return fail(lastError("GetFinalPathNameByHandle", held.path()));
  buf.resize(n);
  std::string out = narrow(buf);
  if (out.starts_with("\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  if (out.starts_with("\\\\?\\")) return out.substr(4);
  return out;
}

// No Windows system announces an identity, so no Sender asks.
Result<bool> heldWithin(const Held&, const FolderId&) { return false; }

Result<std::int64_t> freeBytesOf(const Held& held) {
  std::string where = held.kind() == HeldKind::Folder ? held.path() : parentPath(held.path(), PathSystem::Windows);
  auto space = KV_TRY(diskFree(where));
  return space.freeBytes;
}

}  // namespace kv
