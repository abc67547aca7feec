// The Windows program carries both Linux agents for SSH pushes: each is a
// gzip stream of a Linux program for its architecture.
#include <libdeflate.h>

#include <gtest/gtest.h>

#include <string>

#include "net/agent_blob.hpp"

namespace kv {
namespace {

TEST(AgentBlob, BothLinuxAgentsAreEmbedded) {
  struct Case {
    const char* arch;
    unsigned machine;  // ELF e_machine
  };
  for (const Case& c : {Case{"amd64", 62}, Case{"arm64", 183}}) {
    auto blob = agentBlob(c.arch);
    if (!blob) GTEST_SKIP() << "built without the Linux agents: " << blob.error().text();
    ASSERT_GT(blob->size(), 18u);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::size_t inAvail = 0, got = 0;
    // Only the start is needed: the ELF header.
    std::string whole(64 << 20, '\0');
    auto rc = libdeflate_gzip_decompress_ex(d, blob->data(), blob->size(), whole.data(), whole.size(), &inAvail, &got);
    libdeflate_free_decompressor(d);
    ASSERT_EQ(rc, LIBDEFLATE_SUCCESS) << c.arch;
    ASSERT_GT(got, 20u);
    EXPECT_EQ(whole.substr(0, 4), "\x7f" "ELF") << c.arch;
    unsigned machine = static_cast<unsigned char>(whole[18]) | static_cast<unsigned char>(whole[19]) << 8;
    EXPECT_EQ(machine, c.machine) << c.arch;
  }
  EXPECT_FALSE(agentBlob("armv7l"));
}

}  // namespace
}  // namespace kv
