// The tests' private sshd for a fixture's SetUp.
#pragma once

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kv::test {

// Sets `server` to the private sshd. Without one the calling test fails when
// starting it went wrong, and is skipped when no sshd can be had here; the
// caller's SetUp then returns while `server` is still null.
inline void takeTestSSHServer(const TestSSHServer*& server) {
  auto access = testSSHServer();
  if (access.server) {
    server = access.server;
    return;
  }
  ASSERT_TRUE(access.error.empty()) << access.error;
  GTEST_SKIP() << access.skipReason;
}

}  // namespace kv::test
