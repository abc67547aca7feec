// Starts `kovanta agent-stdio` as a child for the bench programs and hands
// back its pid and the stream over its standard input and output.
#pragma once

#include <spawn.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "core/stream.hpp"
#include "sys/stream.hpp"

extern char** environ;

namespace kv::bench {

struct AgentChild {
  pid_t pid = -1;
  std::shared_ptr<ByteStream> stream;
};

inline std::optional<AgentChild> startAgent(const char* binary) {
  auto toChild = makePipe().value();
  auto fromChild = makePipe().value();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild.read.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild.write.get(), 1);
  char arg1[] = "agent-stdio";
  char* args[] = {const_cast<char*>(binary), arg1, nullptr};
  AgentChild child;
  int rc = posix_spawn(&child.pid, binary, &fa, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::perror("spawn");
    return std::nullopt;
  }
  child.stream = FdStream::open(std::move(fromChild.read), std::move(toChild.write)).value();
  return child;
}

}  // namespace kv::bench
