/*
 * Turns the C argument array into strings for realMain, program name apart.
 */
#include <string>
#include <vector>

#include "cli/main.hpp"

int main(int argc, char** argv) {
  // With argc 0 the range must start at argv itself, as argv + 1 would lie past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kv::realMain(argc > 0 ? argv[0] : "", args);
}
