// The agent side of a conversation: the Hello handshake and the request loop
// (serveSession) over one Channel, the records of the requests, and the
// hidden command agent-stdio that serves a session on standard streams.
// A session runs on one thread and handles one request at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/policy.hpp"

namespace kv {

inline constexpr int kProtoVersion = 2;

struct Hello {
  int proto = 0;
  std::string version;
  std::string os;
  std::string system;
  std::string host;
  std::string user;
  bool admin = false;
  std::string home;
  std::string jail;
  bool allowSend = false;
  bool allowRecv = false;
  std::string lang;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("proto", &Hello::proto),
                      field("version", &Hello::version),
                      field("os", &Hello::os),
                      field("system", &Hello::system),
                      field("host", &Hello::host),
                      field("user", &Hello::user),
                      field("admin", &Hello::admin),
                      field("home", &Hello::home),
                      field("jail", &Hello::jail, json::OmitEmpty),
                      field("allow_send", &Hello::allowSend),
                      field("allow_recv", &Hello::allowRecv),
                      field("lang", &Hello::lang, json::OmitEmpty)};
  }
};

struct StatReq {
  std::string path;
  static constexpr auto jsonFields() { return std::tuple{json::field("path", &StatReq::path)}; }
};

struct StatRes {
  std::string abs;
  bool exists = false;
  bool isDir = false;
  std::int64_t free = 0;
  std::string owner;
  std::string err;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("abs", &StatRes::abs),       field("exists", &StatRes::exists),
                      field("dir", &StatRes::isDir),     field("free", &StatRes::free),
                      field("owner", &StatRes::owner, json::OmitEmpty), field("err", &StatRes::err, json::OmitEmpty)};
  }
};

struct Candidate {
  std::string path;
  std::string label;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("path", &Candidate::path), json::field("label", &Candidate::label)};
  }
};

struct ProbeRes {
  std::vector<Candidate> candidates;
  static constexpr auto jsonFields() { return std::tuple{json::field("candidates", &ProbeRes::candidates)}; }
};

struct ScanReq {
  std::vector<std::string> paths;
  std::vector<std::string> excludes;
  bool defaultExcludes = false;
  bool destWin = false;
  bool crossFamily = false;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("paths", &ScanReq::paths), field("excludes", &ScanReq::excludes, json::OmitEmpty),
                      field("defaults", &ScanReq::defaultExcludes), field("dest_win", &ScanReq::destWin),
                      field("cross", &ScanReq::crossFamily)};
  }
};

struct ScanProg {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("files", &ScanProg::files), json::field("bytes", &ScanProg::bytes)};
  }
};

struct SendOpts {
  std::vector<std::string> excludes;
  bool defaultExcludes = false;
  bool checksum = false;
  bool dryRun = false;
  std::string compress;
  std::int64_t bwLimit = 0;
  bool haveTotals = false;
  std::int64_t totalFiles = 0;
  std::int64_t totalBytes = 0;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("excludes", &SendOpts::excludes, OmitEmpty),
                      field("defaults", &SendOpts::defaultExcludes),
                      field("checksum", &SendOpts::checksum, OmitEmpty),
                      field("dry", &SendOpts::dryRun, OmitEmpty),
                      field("compress", &SendOpts::compress, OmitEmpty),
                      field("bwlimit", &SendOpts::bwLimit, OmitEmpty),
                      field("have_totals", &SendOpts::haveTotals, OmitEmpty),
                      field("total_files", &SendOpts::totalFiles, OmitEmpty),
                      field("total_bytes", &SendOpts::totalBytes, OmitEmpty)};
  }
};

struct SendReq {
  std::string src;
  SendOpts opts;
  std::string peerOS;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("src", &SendReq::src), field("opts", &SendReq::opts),
                      field("peer_os", &SendReq::peerOS, json::OmitEmpty)};
  }
};

struct RecvOpts {
  bool deleteExtras = false;
  bool dryRun = false;
  bool checksum = false;
  bool keepNewer = false;
  bool noOwner = false;
  std::string chown;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("delete", &RecvOpts::deleteExtras, OmitEmpty), field("dry", &RecvOpts::dryRun, OmitEmpty),
                      field("checksum", &RecvOpts::checksum, OmitEmpty), field("keep_newer", &RecvOpts::keepNewer, OmitEmpty),
                      field("no_owner", &RecvOpts::noOwner, OmitEmpty), field("chown", &RecvOpts::chown, OmitEmpty)};
  }
};

struct RecvReq {
  std::string dst;
  RecvOpts opts;
  std::string peerOS;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("dst", &RecvReq::dst), field("opts", &RecvReq::opts),
                      field("peer_os", &RecvReq::peerOS, json::OmitEmpty)};
  }
};

class Progress;
struct ReceiverStats;
struct SenderStats;
struct ScanSummary;

// Optional hooks a listening peer passes to its sessions; used by the scan,
// send and receive requests. Called on the session's thread.
struct SessionHooks {
  Progress* progress = nullptr;  // updated by this session's Sender or Receiver
  // role is "send" or "recv"; path the resolved path.
  std::function<void(const std::string& role, const std::string& path)> onStart;
  // Once per accepted send or receive, also when it failed. For "recv":
  // the Receiver's own statistics and those that came from the peer; for
  // "send": the peer's (absent on failure) and the Sender's own.
  std::function<void(const std::string& role, const ReceiverStats* recv, const SenderStats* send, const Error* err)>
      onEnd;
};

// Reply to a scan request (frame C): one summary per requested path.
struct ScanRes;

// The work requests c, t and r. Each answers and returns success to go on
// with the next request, or returns the error that ends the session.
// `controller` is the controller's Hello.
[[nodiscard]] Status handleScanRequest(Channel& ch, const Policy& policy, std::string_view payload);
[[nodiscard]] Status handleSendRequest(Channel& ch, const Policy& policy, const SessionHooks* hooks,
                                       const Hello& controller, std::string_view payload);
[[nodiscard]] Status handleRecvRequest(Channel& ch, const Policy& policy, const SessionHooks* hooks,
                                       const Hello& controller, std::string_view payload);

// Serves one session. Returns true only after a Q request.
[[nodiscard]] Result<bool> serveSession(Channel& ch, const Policy& policy, const SessionHooks* hooks);

// The agent's Hello; without a policy (the controller's own) both directions are allowed.
[[nodiscard]] Hello makeHello(const Policy* policy);
[[nodiscard]] std::string systemLabel();
[[nodiscard]] std::vector<Candidate> dataCandidates(const Policy* policy);
[[nodiscard]] StatRes statFor(const Policy& policy, const std::string& path);

// The hidden command agent-stdio: greeting, then one session on standard streams.
int cmdAgentStdio(const std::vector<std::string>& args);

// The 12-byte greeting an agent writes before its first frame.
inline constexpr std::string_view kAgentGreeting{"\0KV-AGENT-1\n", 12};

}  // namespace kv
