#include "net/agent_blob.hpp"

#include <libdeflate.h>
#include <openssl/evp.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/lang.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"

namespace kv {

// Filled by the build (agent_blobs.cpp in the build folder): the embedded
// gzip streams, none in a build that embeds nothing.
struct EmbeddedAgent {
  const char* arch;
  const unsigned char* begin;
  const unsigned char* end;
};
extern const EmbeddedAgent kEmbeddedAgents[];
extern const std::size_t kEmbeddedAgentCount;

namespace {

// At most this many pieces are compressed at the same time.
constexpr std::size_t kCompressPieces = 4;

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (!f && !f.eof()) return std::nullopt;
  return std::move(ss).str();
}

#ifndef _WIN32
std::string programFile() { return "/proc/self/exe"; }

// The own program, compressed once: by the build when it appended the
// stream, otherwise here.
Result<std::string_view> selfCopy() {
  static const Result<std::string> blob = []() -> Result<std::string> {
    if (auto built = appendedAgent(programFile())) return std::move(*built);
    return compressProgram(programFile());
  }();
  if (!blob) return fail(blob.error());
  return std::string_view(*blob);
}

// A stream shipped beside the program file, read once per architecture.
Result<std::string_view> shippedCopy(std::string_view arch) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<std::string>, std::less<>> loaded;
  std::lock_guard lock(mutex);
  auto it = loaded.find(arch);
  if (it == loaded.end()) {
    char self[4096];
    ssize_t n = ::readlink(programFile().c_str(), self, sizeof self - 1);
    std::optional<std::string> data;
    if (n > 0) {
      std::string dir(self, static_cast<std::size_t>(n));
      dir.erase(dir.rfind('/') + 1);
      data = readWhole(dir + "kovanta-agent-" + std::string(arch) + ".gz");
    }
    it = loaded.emplace(std::string(arch), std::move(data)).first;
  }
  if (!it->second) return fail(Error::plain(trf("kein Agent für {} enthalten", "no agent for {} included", arch)));
  return std::string_view(*it->second);
}
#endif

}  // namespace

// One gzip member of a piece of the program.
std::string gzipMember(std::string_view piece) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  if (!c) return {};
  std::string out;
  out.resize_and_overwrite(libdeflate_gzip_compress_bound(c, piece.size()), [&](char* d, std::size_t room) {
    return libdeflate_gzip_compress(c, piece.data(), piece.size(), d, room);
  });
  libdeflate_free_compressor(c);
  return out;
}

Result<std::string> compressProgram(const std::string& path) {
#ifdef _WIN32
  errno = 0;
  auto program = readWhole(path);
  if (!program) return fail(sysError(errno ? errno : kErrNotFound, "read", path));
#else
  auto file = openRegularForReading(path, LastLink::Follow);
  if (!file) return fail(file.error());
  auto program = readWholeFd(file->get(), path);
  if (!program) return fail(program.error());
#endif
  // The program is compressed in pieces at once, one gzip member each: the
  // stream is the members one after the other, which gzip -dc unpacks as
  // one. It is on the way to every SSH connection, so the cores that are
  // there shorten it.
  const std::string_view whole = *program;
  const std::size_t pieces = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kCompressPieces);
  const std::size_t step = (whole.size() + pieces - 1) / pieces;
  std::vector<std::future<std::string>> members;
  for (std::size_t at = step; at < whole.size(); at += step)
    members.push_back(std::async(std::launch::async | std::launch::deferred, gzipMember, whole.substr(at, step)));
  std::string out = gzipMember(whole.substr(0, step));
  if (out.empty() && !whole.empty()) return fail(sysError(kErrNoMemory, "gzip"));
  for (auto& member : members) {
    std::string more = member.get();
    if (more.empty()) return fail(sysError(kErrNoMemory, "gzip"));
    out += more;
  }
  return out;
}

std::optional<std::string> appendedAgent(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return std::nullopt;
#else
  constexpr std::string_view kTag = "\nKV-AGENT-GZ ";
  constexpr std::size_t kDigits = 20, kTrailer = kTag.size() + kDigits + 1;
  auto file = openRegularForReading(path, LastLink::Follow);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || st.st_size < static_cast<off_t>(kTrailer)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto readAt = [&](std::uint64_t at, std::size_t n) -> std::optional<std::string> {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(file->get(), out.data() + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  };
  auto trailer = readAt(size - kTrailer, kTrailer);
  if (!trailer || !trailer->starts_with(kTag) || trailer->back() != '\n') return std::nullopt;
  std::uint64_t length = 0;
  for (char c : std::string_view(*trailer).substr(kTag.size(), kDigits)) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (length < 18 || length > size - kTrailer) return std::nullopt;
  auto blob = readAt(size - kTrailer - length, static_cast<std::size_t>(length));
  // A gzip member begins with its magic and the deflate method.
  if (!blob || !blob->starts_with("\x1f\x8b\x08")) return std::nullopt;
  return blob;
#endif
}

namespace {

Result<std::string> digestOf(std::string_view gz) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!d || !ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    libdeflate_free_decompressor(d);
    EVP_MD_CTX_free(ctx);
    return fail(sysError(kErrNoMemory, "sha256"));
  }
  bool ok = true;
  std::string member;
  // One member after the other; the room grows until a member fits.
  while (ok && !gz.empty()) {
    if (member.size() < gz.size() * 3) member.resize(gz.size() * 3);
    std::size_t in = 0, got = 0;
    libdeflate_result rc;
    while ((rc = libdeflate_gzip_decompress_ex(d, gz.data(), gz.size(), member.data(), member.size(), &in, &got)) ==
           LIBDEFLATE_INSUFFICIENT_SPACE)
      member.resize(member.size() * 2);
    ok = rc == LIBDEFLATE_SUCCESS && in > 0 && EVP_DigestUpdate(ctx, member.data(), got) == 1;
    gz.remove_prefix(in);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  libdeflate_free_decompressor(d);
  EVP_MD_CTX_free(ctx);
  if (!ok) return fail(Error::plain(std::string(tr("Der Agent ist beschädigt", "The agent is damaged"))));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

Result<std::string> agentDigest(std::string_view gz) {
  // The streams live as long as the process, so one digest per stream is
  // taken once, wherever it is asked for first.
  static std::mutex mutex;
  static std::map<std::pair<const char*, std::size_t>, std::shared_future<Result<std::string>>> taken;
  std::shared_future<Result<std::string>> digest;
  {
    std::lock_guard lock(mutex);
    auto [it, fresh] = taken.try_emplace({gz.data(), gz.size()});
    if (fresh) it->second = std::async(std::launch::deferred, digestOf, gz).share();
    digest = it->second;
  }
  return digest.get();
}

std::string_view ownArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "";
#endif
}

Result<std::string_view> agentBlob(std::string_view arch) {
  for (std::size_t i = 0; i < kEmbeddedAgentCount; ++i)
    if (arch == kEmbeddedAgents[i].arch)
      return std::string_view(reinterpret_cast<const char*>(kEmbeddedAgents[i].begin),
                              static_cast<std::size_t>(kEmbeddedAgents[i].end - kEmbeddedAgents[i].begin));
#ifndef _WIN32
  if (arch == ownArchitecture()) return selfCopy();
  if (arch == "amd64" || arch == "arm64") return shippedCopy(arch);
#endif
  return fail(Error::plain(trf("kein Agent für {} enthalten", "no agent for {} included", arch)));
}

}  // namespace kv
