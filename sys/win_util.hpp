// Windows only: UTF-8 <-> UTF-16 text, long-path form and file times, shared
// by the Windows layers of the system helpers, the walker and the target.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sys/fd.hpp"

namespace kv {

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline void appendNarrow(std::string& out, std::wstring_view s) {
  if (s.empty()) return;
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data() + at, n, nullptr, nullptr);
}

inline std::string narrow(std::wstring_view s) {
  std::string out;
  appendNarrow(out, s);
  return out;
}

// Absolute paths get the \\?\ prefix, so that long paths keep working. That
// prefix also stops Windows from turning "/" into "\", so it is done here.
inline std::wstring longPath(std::string_view path) {
  std::wstring wide = widen(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  bool drive = wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\';
  if (wide.starts_with(L"\\\\?\\") || (!drive && !wide.starts_with(L"\\\\"))) return wide;
  if (wide.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + wide.substr(2);
  return L"\\\\?\\" + wide;
}

// A file time (100 ns steps since 1601-01-01) as nanoseconds since 1970.
inline std::int64_t unixNanos(FILETIME ft) {
  constexpr std::int64_t kEpochDiff = 116444736000000000;
  std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - kEpochDiff) * 100;
}

}  // namespace kv
#endif
