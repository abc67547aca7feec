// The plain replay program of a fuzz target, for the test command: runs the
// saved inputs once each.
#include "fuzz/replay.hpp"

int main(int argc, char** argv) { return kv::fuzz::replayInputs(argc, argv); }
