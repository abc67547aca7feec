// The Linux agent programs an SSH push uploads, as gzip streams (RFC 1952),
// by architecture name ("amd64" for x86_64, "arm64" for aarch64). Where
// they come from depends on the build:
// - a Linux build offers its own program file: the stream its build
//   appended to it, or, without one, the file compressed at the fastest
//   level on first use (in pieces side by side, one gzip member each); kept
//   (a read error too) for the whole process;
// - other architectures come from the build: embedded into the Windows
//   program, or, for a Linux build, shipped beside it as
//   kovanta-agent-<architecture>.gz (both made by the build from the
//   programs named in KV_AGENT_PROGRAMS, never committed).
// Safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kv {

// The gzip stream of the agent for the architecture; it stays valid for the
// rest of the process.
[[nodiscard]] Result<std::string_view> agentBlob(std::string_view arch);

// A program file compressed the way the own program is offered: gzip
// members at the fastest level, one per piece compressed side by side.
// Also for tools that measure or stand in for it.
[[nodiscard]] Result<std::string> compressProgram(const std::string& path);

// The gzip stream the build appended to a program file behind its last
// byte (cmake/agent_image.sh), or nullopt when it has none.
[[nodiscard]] std::optional<std::string> appendedAgent(const std::string& path);

// The SHA-256 of what a gzip stream of the agent unpacks to, as 64
// lowercase hex digits (what sha256sum prints on the server); taken once
// per stream, which must stay valid for the rest of the process.
[[nodiscard]] Result<std::string> agentDigest(std::string_view gz);

// The architecture name of the running program ("amd64", "arm64"; empty
// on other processors).
[[nodiscard]] std::string_view ownArchitecture();

}  // namespace kv
