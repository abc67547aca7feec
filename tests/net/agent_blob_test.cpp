// The agents an SSH push can upload: the own program, compressed; the other
// architecture shipped beside the program by the build (when it made one),
// which really is an aarch64 program that runs; and none for the rest.
#include "net/agent_blob.hpp"

#include <libdeflate.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/support.hpp"

namespace kv {
namespace {

// The content of a gzip stream of one or more members, as gzip -dc gives it.
std::string gunzip(std::string_view gz) {
  std::string out;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  while (!gz.empty()) {
    // The last four bytes of a member hold the length of its content; the
    // room is grown until the member fits.
    std::string member(std::max<std::size_t>(gz.size() * 4, 1 << 20), '\0');
    std::size_t in = 0, got = 0;
    libdeflate_result rc;
    while ((rc = libdeflate_gzip_decompress_ex(d, gz.data(), gz.size(), member.data(), member.size(), &in, &got)) ==
           LIBDEFLATE_INSUFFICIENT_SPACE)
      member.resize(member.size() * 2);
    EXPECT_EQ(rc, LIBDEFLATE_SUCCESS);
    if (rc != LIBDEFLATE_SUCCESS) break;
    out.append(member.data(), got);
    gz.remove_prefix(in);
  }
  libdeflate_free_decompressor(d);
  return out;
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(AgentBlob, OwnArchitectureIsTheOwnProgram) {
  std::string_view own = ownArchitecture();
  ASSERT_FALSE(own.empty());
  auto blob = agentBlob(own);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(gunzip(*blob), test::readFile(selfPath()));
  EXPECT_EQ(agentBlob(own)->data(), blob->data());  // compressed once
}

// The build appends the compressed program to the program itself: the
// program still runs, the stream is found and holds the program as it was
// before, and a second run of the step replaces it instead of stacking.
TEST(AgentBlob, TheStreamTheBuildAppendedIsOfferedAsItIs) {
  test::TempDir dir;
  std::string program = dir / "program", original = test::readFile("/bin/true");
  test::writeFile(program, original);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  EXPECT_EQ(appendedAgent(program), std::nullopt);
  std::string script = std::string(KV_SOURCE_DIR) + "/cmake/agent_image.sh";
  for (int round = 0; round < 2; ++round) {
    auto made = test::runProgram({"/bin/sh", script, "append", program});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto blob = appendedAgent(program);
    ASSERT_TRUE(blob);
    EXPECT_EQ(gunzip(*blob), original);
    EXPECT_EQ(test::readFile(program).size(), original.size() + blob->size() + 34);
    EXPECT_EQ(test::runProgram({program}).exitCode, 0);
  }
  // A trailer that claims more than the file holds is no stream.
  test::writeFile(program, original + "\nKV-AGENT-GZ 00000000009999999999\n");
  EXPECT_EQ(appendedAgent(program), std::nullopt);
}

TEST(AgentBlob, NoAgentForOtherMachines) {
  for (std::string_view arch : {"armv7l", "mips", ""}) {
    auto blob = agentBlob(arch);
    EXPECT_FALSE(blob) << arch;
  }
}

TEST(AgentBlob, TheOtherArchitectureShippedBesideTheProgramRuns) {
  std::string_view other = ownArchitecture() == "amd64" ? "arm64" : "amd64";
  std::string name = "kovanta-agent-" + std::string(other) + ".gz";
  auto shipped = std::filesystem::path(KV_BINARY).parent_path() / name;
  if (!std::filesystem::exists(shipped)) GTEST_SKIP() << "this build ships no " << other << " agent";
  // The test program stands in for the kovanta program: the stream goes beside it.
  auto beside = std::filesystem::path(selfPath()).parent_path() / name;
  std::filesystem::copy_file(shipped, beside, std::filesystem::copy_options::overwrite_existing);
  auto blob = agentBlob(other);
  std::filesystem::remove(beside);
  ASSERT_TRUE(blob) << blob.error().text();
  std::string program = gunzip(*blob);
  ASSERT_GT(program.size(), 20u);
  EXPECT_EQ(program.substr(0, 4), "\x7f" "ELF");
  constexpr unsigned kMachineAarch64 = 183, kMachineX8664 = 62;
  unsigned machine = static_cast<unsigned char>(program[18]) | static_cast<unsigned char>(program[19]) << 8;
  EXPECT_EQ(machine, other == "arm64" ? kMachineAarch64 : kMachineX8664);
  if (other != "arm64" || ::access("/usr/bin/qemu-aarch64-static", X_OK) != 0) return;
  test::TempDir dir;
  test::writeFile(dir / "agent", program);
  std::filesystem::permissions(dir / "agent", std::filesystem::perms::owner_all);
  auto run = test::runProgram({"/usr/bin/qemu-aarch64-static", dir / "agent", "agent-check"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");
}

}  // namespace
}  // namespace kv
