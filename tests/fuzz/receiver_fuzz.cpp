// The Receiver fed a scripted conversation: the input is what a Sender
// sends, and a real Receiver runs it against a small target tree
// (trees.hpp) with a link that leads outside. Input: a byte of receive
// options (mirroring, dry run, checksums, keeping newer files, owners, inside
// an agent, reusing the target as a prefix, confined to a jail), a byte
// seeding how the stream is cut into reads, then the Sender's bytes.
// What must hold:
// - the Receiver ends, at the latest when the input does;
// - everything it sent is whole frames of known types whose records decode,
//   none carrying the file outside;
// - nothing outside the target folder is changed or created;
// - memory: one frame up to the channel limit, the fixed buffers, and what
//   the input decodes to.
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/lang.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/trees.hpp"
#include "sync/receiver.hpp"

namespace {

using namespace kv;
using namespace kv::fuzz;

struct Folders {
  ConversationFolders folders{"receiver", "target"};
  std::string jail;  // the target, as a jail must be given: without links
};

Folders& folders() {
  static Folders f = [] {
    Folders made;
    char real[PATH_MAX];
    require(::realpath(made.folders.root.c_str(), real) != nullptr, "no scratch folder");
    made.jail = std::string(real) + "/target";
    return made;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  setLang("");
  Folders& f = folders();
  plantReceiverTarget(f.folders.root);

  Choices choices(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint8_t options = choices.byte();
  const std::uint8_t pieceSeed = choices.byte();
  const std::string_view stream = choices.rest();

  runConversation(stream, pieceSeed, size, "the Receiver", [&](Channel& ch) {
    ReceiverConfig config;
    config.root = f.folders.inside;
    config.opts.deleteExtras = options & 1;
    config.opts.dryRun = options & 2;
    config.opts.checksum = options & 4;
    config.opts.keepNewer = options & 8;
    config.opts.noOwner = options & 16;
    config.isAgent = options & 32;
    config.reuseTarget = !(options & 64);
    if (options & 128) config.jail = f.jail;
    config.umask = processUmask();
    Receiver receiver(ch, std::move(config));
    (void)receiver.run();
  });
  f.folders.requireUntouched("a conversation");
  return 0;
}
