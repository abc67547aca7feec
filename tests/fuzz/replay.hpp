// Replays saved inputs through a fuzz target: every file named (folders:
// every file below them, in name order), or standard input when none is
// named. Shared by the plain replay programs and the AFL++ programs run by hand.
#pragma once

namespace kv::fuzz {

int replayInputs(int argc, char** argv);

}  // namespace kv::fuzz
