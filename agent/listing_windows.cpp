// Windows folders for the listing: the held folder's handle, its entries
// read through that handle.
#include <windows.h>

#include <vector>

#include "agent/listing.hpp"
#include "sys/errors.hpp"
#include "sys/win_util.hpp"

namespace kv {

namespace {

// Call it straight after the failed call, before another system call can replace the thread's last
// error.
Error lastError(const char* op, const std::string& path) {
  return sysError(static_cast<int>(::GetLastError()), op, path);
}

// The read position belongs to the handle, so two forEach calls on one object must not overlap.
class WindowsFolder final : public ListedFolder {
 public:
  WindowsFolder(Held folder, LinkIsFolder linkIsFolder)
      : folder_(std::move(folder)), linkIsFolder_(std::move(linkIsFolder)) {}

  Status forEach(const std::function<void(std::string_view, bool)>& visit) override {
    std::vector<unsigned char> buffer(64 * 1024);
    // The first read restarts the listing, so forEach can be called again; later reads must
    // continue, or the first block would come back forever.
    FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
    std::string name;
    while (true) {
      if (!::GetFileInformationByHandleEx(folder_.handle(), kind, buffer.data(), static_cast<DWORD>(buffer.size()))) {
        if (::GetLastError() == ERROR_NO_MORE_FILES) return {};
        return fail(lastError("read", folder_.path()));
      }
      kind = FileFullDirectoryInfo;
      for (std::size_t at = 0;;) {
        const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data() + at);
        // FileNameLength counts bytes and the name has no terminator: 10 bytes make 5 characters.
        std::wstring_view wide(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (wide != L"." && wide != L"..") {
          name = narrow(wide);
          visit(name, isFolder(name, wide, info->FileAttributes));
        }
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
    }
  }

 private:
  // A link or junction counts by its target; a broken one as a file.
  bool isFolder(const std::string& narrowName, std::wstring_view name, DWORD attributes) const {
    // A junction carries the folder attribute even when its target is gone, so that bit settles
    // the answer only for entries that are not reparse points.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (linkIsFolder_) return linkIsFolder_(narrowName);
    std::wstring full = longPath(folder_.path());
    if (!full.ends_with(L'\\')) full += L'\\';
    full += name;
    // Access 0 is enough to read attributes, and backup semantics are required to open a folder.
    // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows the link, so a missing target fails
    // here.
    UniqueHandle target(::CreateFileW(full.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (target.get() == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(target.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  Held folder_;
  LinkIsFolder linkIsFolder_;
};

}  // namespace

std::unique_ptr<ListedFolder> ListedFolder::of(Held folder, LinkIsFolder linkIsFolder) {
  return std::make_unique<WindowsFolder>(std::move(folder), std::move(linkIsFolder));
}

}  // namespace kv
