// The Receiver fed a scripted conversation: the input is what a Sender
// sends, and a real Receiver runs it against a small target tree
// (trees.hpp) with a link that leads outside. Input: a byte of receive
// options (mirroring, dry run, checksums, keeping newer files, owners, inside
// an agent, reusing the target as a prefix, confined to a jail), a byte
// seeding how the stream is cut into reads, then the Sender's bytes.
// What must hold:
// - the Receiver ends, at the latest when the input does;
// - everything it sent is whole frames of known types whose records decode;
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
  std::string root, target, outside, outsideSnapshot, jail;
  bool planted = false;
};

Folders& folders() {
  static Folders f = [] {
    Folders made;
    made.root = scratchFolder() + "/receiver";
    made.target = made.root + "/target";
    made.outside = made.root + "/outside";
    return made;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  setLang("");
  Folders& f = folders();
  if (!f.planted) {
    makeFolder(f.root);
    emptyFolder(f.root);
    plantOutside(f.outside);
    f.outsideSnapshot = snapshot(f.outside);
    char real[PATH_MAX];
    require(::realpath(f.target.substr(0, f.target.rfind('/')).c_str(), real) != nullptr, "no scratch folder");
    f.jail = std::string(real) + "/target";
    f.planted = true;
  }
  plantReceiverTarget(f.root);

  Choices choices(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint8_t options = choices.byte();
  const std::uint8_t pieceSeed = choices.byte();
  const std::string_view stream = choices.rest();

  startMeter();
  {
    ReceiverConfig config;
    config.root = f.target;
    config.opts.deleteExtras = options & 1;
    config.opts.dryRun = options & 2;
    config.opts.checksum = options & 4;
    config.opts.keepNewer = options & 8;
    config.opts.noOwner = options & 16;
    config.isAgent = options & 32;
    config.reuseTarget = !(options & 64);
    if (options & 128) config.jail = f.jail;
    config.umask = processUmask();

    auto io = std::make_shared<ScriptStream>(stream, pieceSeed);
    Channel ch(io, "fuzz", nullptr);
    Receiver receiver(ch, std::move(config));
    (void)receiver.run();
    for (const RawFrame& frame : splitFrames(io->written(), "the Receiver")) checkSentFrame(frame, "the Receiver");
  }
  requireBoundedMemory(size, kFixedAllowance + Channel::kMaxPayload + (8 << 20) + 2 * kBytesPerInputByte * size,
                       "receiving one conversation");

  require(snapshot(f.outside) == f.outsideSnapshot, "a conversation changed the folder outside");
  require(entryNames(f.root) == std::vector<std::string>{"outside", "target"}, "a conversation wrote next to its target");
  return 0;
}
