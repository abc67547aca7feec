// The SSH transport: the operator's own ssh client runs a short POSIX shell
// line on the other server, which takes a gzip-compressed Linux agent over
// the session's standard input, unpacks it into a private temporary folder
// and replaces itself with it (agent-stdio). From then on ssh's standard input
// and output carry the Channel.
// Owns the ssh child process from its start to the Channel's close: every
// way out waits for it. Does not own the agent programs (net/agent_blob).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/stream.hpp"
#include "net/conn_spec.hpp"
#include "net/connect_stop.hpp"

namespace kv {

// The remote command, exactly as the server's shell receives it; the
// second with --keep-agent. Without it, a copy kept before is removed.
extern const std::string_view kBootstrapLine;
extern const std::string_view kKeepBootstrapLine;

inline constexpr std::size_t kMarkerLimit = 1024 * 1024;  // bytes read while waiting for one marker
inline constexpr std::string_view kAgentLinePrefix{"\0KV-AGENT-1", 11};

// The ssh program found on this machine: "ssh" in the search path; on
// Windows then the usual OpenSSH places. Empty when there is none.
[[nodiscard]] std::string findSSH();

// The places Windows keeps an ssh client, in the order they are tried.
// Empty values stand for unset variables (SystemRoot then means C:\Windows).
[[nodiscard]] std::vector<std::string> windowsSSHPlaces(const std::string& systemRoot,
                                                        const std::string& programFiles);

// The remote command: the bootstrap line, behind "sudo -n " with --sudo.
[[nodiscard]] std::string sshRemoteCommand(const ConnSpec& spec);
// The arguments after the program name, in the order ssh receives them.
[[nodiscard]] std::vector<std::string> sshArguments(const ConnSpec& spec);

// ssh's standard output and input as one stream. Reading goes through a
// buffer, which may hold the first bytes of the Channel when the agent's
// line has been found; those are served first, then reads go straight to
// the pipe. Reads belong to one thread, writes to one thread.
class MarkerStream final : public ByteStream {
 public:
  MarkerStream(std::unique_ptr<ByteStream> output, std::unique_ptr<ByteStream> input);
  Result<std::size_t> readSome(std::span<char> buf) override;
  Status writeAll(std::string_view data) override;
  void close() override;
  // Releases the input pipe, so that its reader sees the end. Only while no
  // other thread writes; later writes fail with ConnLost.
  void endInput();

  // One line up to a line feed (dropped), from the buffer and then the
  // stream; nullopt at the end of the stream, on a read error, or once
  // `budget` bytes went by without a line feed. Subtracts what it consumed.
  [[nodiscard]] std::optional<std::string> readLine(std::size_t& budget);

 private:
  std::unique_ptr<ByteStream> output_;
  std::unique_ptr<ByteStream> input_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
};

// Reads lines until one holds one of the prefixes, within kMarkerLimit
// bytes. A line that begins with a prefix is returned as it is; one where a
// prefix comes later is returned from the prefix's last occurrence, which
// skips what a login script printed in front of it. Trailing carriage
// returns are removed. nullopt when the output ends or the limit is reached.
[[nodiscard]] std::optional<std::string> readMarkerLine(MarkerStream& reader,
                                                        std::span<const std::string_view> prefixes);

// The message for a bootstrap that did not reach the agent.
[[nodiscard]] std::string sshFailure(std::string_view line, int exitCode, const ConnSpec& spec);

// Where the agent program for a machine type comes from; agentBlob in the
// program, another image in tests.
using AgentSource = std::function<Result<std::string_view>(std::string_view arch)>;

// Starts ssh, runs the bootstrap and returns the Channel to the started
// agent (before the Hello exchange). Closing the Channel kills ssh and waits
// for it. A stop, when given, kills ssh from then on.
[[nodiscard]] Result<std::unique_ptr<Channel>> connectSSH(const ConnSpec& spec, ConnectStop* stop = nullptr);
[[nodiscard]] Result<std::unique_ptr<Channel>> connectSSH(const ConnSpec& spec, const AgentSource& agents,
                                                          ConnectStop* stop = nullptr);

}  // namespace kv
