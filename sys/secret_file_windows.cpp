// Windows secret files: a named file in the user's temporary folder whose
// access list grants the current user alone (not inherited from the
// folder), created new so that nothing put there beforehand is reused.
// Windows has no unnamed file another program could open, so a crash of
// ours leaves the file, still readable by this user only.
#include <windows.h>
#include <sddl.h>

#include <fmt/format.h>

#include <random>

#include "sys/errors.hpp"
#include "sys/files.hpp"
#include "sys/secret_file.hpp"
#include "sys/win_util.hpp"

namespace kv {

namespace {

Error lastError(const char* op, const std::string& path) {
  return sysError(static_cast<int>(::GetLastError()), op, path);
}

// "D:P(A;;FA;;;<user SID>)": full access for this user, nothing inherited.
Result<std::wstring> ownerOnlyDescriptor() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(lastError("OpenProcessToken", ""));
  UniqueHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return fail(lastError("GetTokenInformation", ""));
  LPWSTR sidText = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sidText))
    return fail(lastError("ConvertSidToStringSid", ""));
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sidText) + L")";
  ::LocalFree(sidText);
  return sddl;
}

}  // namespace

Result<std::unique_ptr<SecretFile>> SecretFile::create(std::string_view prefix, std::string_view suffix,
                                                       std::string_view content) {
  std::wstring sddl = KV_TRY(ownerOnlyDescriptor());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return fail(lastError("ConvertStringSecurityDescriptor", ""));
  std::unique_ptr<void, decltype(&::LocalFree)> descriptorGuard(descriptor, &::LocalFree);
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};

  std::random_device random;
  std::unique_ptr<SecretFile> file(new SecretFile());
  UniqueHandle h;
  std::string path;
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = fmt::format("{}\\{}{:08x}{:08x}{}", tempFolder(), prefix, random(), random(), suffix);
    h = UniqueHandle(::CreateFileW(longPath(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr));
    if (h.get() != INVALID_HANDLE_VALUE) break;
    if (::GetLastError() != ERROR_FILE_EXISTS) return fail(lastError("create", path));
  }
  if (h.get() == INVALID_HANDLE_VALUE) return fail(lastError("create", path));
  file->path_ = path;

  Status written;
  while (!content.empty() && written) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    if (!::WriteFile(h.get(), content.data(), want, &put, nullptr)) written = fail(lastError("write", path));
    content.remove_prefix(put);
  }
  BOOL closed = ::CloseHandle(h.release());
  if (!written && !closed)
    return fail(Error::plain(written.error().text() + "; " + lastError("close", path).text()));
  if (!written) return fail(written.error());
  if (!closed) return fail(lastError("close", path));
  return file;
}

SecretFile::~SecretFile() { remove(); }

std::string SecretFile::passTo(ChildSpec&) const { return path_; }

void SecretFile::remove() {
  if (!path_.empty()) ::DeleteFileW(longPath(path_).c_str());
  path_.clear();
}

}  // namespace kv
