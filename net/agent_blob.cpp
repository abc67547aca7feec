#include "net/agent_blob.hpp"

#include <libdeflate.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "core/lang.hpp"
#include "sys/errors.hpp"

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

// The own program, compressed once.
Result<std::string_view> selfCopy() {
  static const Result<std::string> blob = compressProgram(programFile());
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

Result<std::string> compressProgram(const std::string& path) {
  errno = 0;
  auto program = readWhole(path);
  if (!program) return fail(Error::system(errno ? errno : kErrNotFound, "read", path));
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  if (!c) return fail(Error::system(kErrNoMemory, "gzip"));
  std::string out(libdeflate_gzip_compress_bound(c, program->size()), '\0');
  std::size_t n = libdeflate_gzip_compress(c, program->data(), program->size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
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
