// The agent's request loop: one whole conversation from one input, as a
// controller would send it, served by serveSession with a policy confined to
// a folder of small trees (trees.hpp). Input: a byte for the directions the
// policy allows, a byte seeding how the stream is cut into reads, then the
// controller's bytes. Every request type is reachable, the send and receive
// requests included, which run a real Sender or Receiver on the same channel.
// What must hold:
// - the session ends, at the latest when the input does;
// - everything the agent sent is whole frames of known types whose records
//   decode;
// - nothing outside the shared folder is changed, and no frame carries the
//   content of the file outside, however links or names try to reach it;
// - memory: one frame up to the channel limit, the fixed buffers, and what
//   the input decodes to.
// No database client is ever started: a confined agent refuses the database
// requests, and the client programs are set to names that do not exist.
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "core/lang.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/trees.hpp"

namespace {

using namespace kv;
using namespace kv::fuzz;

// The bandwidth limit of a send request is honoured by sleeping; one input
// must not sleep, so the limit is raised to one that never does.
constexpr std::int64_t kFastestLimit = std::int64_t{1} << 40;

ConversationFolders& folders() {
  static ConversationFolders f = [] {
    ::setenv("KV_MYSQL", "/nonexistent/kv-fuzz-mysql", 1);
    ::setenv("KV_MYSQLDUMP", "/nonexistent/kv-fuzz-mysqldump", 1);
    ConversationFolders made("session", "jail");
    plantSessionJail(made.root);
    return made;
  }();
  return f;
}

// The controller's bytes with every send request's bandwidth limit raised.
std::string withoutSleeps(std::string_view stream) {
  std::string out;
  std::string_view rest = stream;
  bool changed = false;
  while (rest.size() >= 5) {
    std::uint32_t length = 0;
    for (std::size_t i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>(rest[i]);
    if (rest.size() - 5 < length) break;
    std::string_view payload = rest.substr(5, length);
    if (rest[0] == 't') {
      if (auto req = decode<SendReq>(payload); req && req->opts.bwLimit > 0 && req->opts.bwLimit < kFastestLimit) {
        req->opts.bwLimit = kFastestLimit;
        std::string encoded = json::encode(*req);
        out += 't';
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(encoded.size() >> shift);
        out += encoded;
        rest.remove_prefix(5 + length);
        changed = true;
        continue;
      }
    }
    out.append(rest.substr(0, 5 + length));
    rest.remove_prefix(5 + length);
  }
  if (!changed) return std::string(stream);
  out.append(rest);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  setLang("");
  ConversationFolders& f = folders();

  Choices choices(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint8_t directions = choices.byte();
  const std::uint8_t pieceSeed = choices.byte();
  const std::string stream = withoutSleeps(choices.rest());

  bool changedJail = false;
  runConversation(stream, pieceSeed, size, "the agent", [&](Channel& ch) {
    auto policy = Policy::create(f.inside, !(directions & 1), !(directions & 2));
    require(policy.has_value(), "the shared folder cannot be a policy's jail");
    SessionHooks hooks;
    hooks.onStart = [&](const std::string& role, const std::string&) { changedJail = changedJail || role == "recv"; };
    (void)serveSession(ch, *policy, &hooks);
  });
  f.requireUntouched("a conversation");
  if (changedJail) plantSessionJail(f.root);
  return 0;
}
