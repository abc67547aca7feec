// Windows: the folder listing behind the search of the usual database
// installation folders.
#include <windows.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "sys/win_util.hpp"

namespace kv {

std::vector<std::string> foldersIn(const std::string& parent) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW data{};
  // The limit to directories is only a hint that a file system may ignore, so the loop still
  // checks the attribute of each entry.
  HANDLE find = ::FindFirstFileExW(longPath(parent + "\\*").c_str(), FindExInfoBasic, &data, FindExSearchLimitToDirectories,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return out;
  // The first call has already filled data with an entry, so it is handled before the next one is
  // fetched.
  do {
    std::wstring_view name = data.cFileName;
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name == L"." || name == L"..") continue;
    out.push_back(narrow(name));
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return out;
}

bool isExistingFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(longPath(path).c_str());
  // A path whose attributes cannot be read counts as not existing.
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace kv
