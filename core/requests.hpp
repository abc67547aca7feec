// Records of the agent protocol that both ends speak: the Hello handshake
// and the requests and replies of the session (stat, probe, scan, send,
// receive, folder listing and the database requests). The session that
// answers them lives in agent/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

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
  // Whether this side sends and understands keep-alive frames.
  bool keepAlive = false;
  // Whether this side can make and check file digests with XXH3-128.
  bool xxh128 = false;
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
                      field("lang", &Hello::lang, json::OmitEmpty),
                      field("keepalive", &Hello::keepAlive, json::OmitEmpty),
                      field("xxh128", &Hello::xxh128, json::OmitEmpty)};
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

// Paths one scan request may name: far more than anyone selects at once, and
// few enough that reading the request and answering it stay small.
inline constexpr std::size_t kMaxScanPaths = 1000;

struct ScanReq {
  json::CappedList<std::string, kMaxScanPaths> paths;  // a longer list is refused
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

// Folder listing (l -> L).
struct ListReq {
  std::string path;  // blank: the start folder
  static constexpr auto jsonFields() { return std::tuple{json::field("path", &ListReq::path)}; }
};

struct ListRes {
  std::string abs;
  std::string parent;
  std::vector<std::string> dirs;  // at most kListMaxDirs names
  std::int64_t files = 0;         // every entry that is not a folder
  bool more = false;              // folders beyond the cap were left out
  std::string err;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("abs", &ListRes::abs),     field("parent", &ListRes::parent),
                      field("dirs", &ListRes::dirs, json::NullIfEmpty), field("files", &ListRes::files),
                      field("more", &ListRes::more, json::OmitEmpty), field("err", &ListRes::err, json::OmitEmpty)};
  }
};

inline constexpr std::size_t kListMaxDirs = 400;

// A database login as the controller passes it on; an empty host or
// "localhost" means the client program's default local connection.
struct DBCreds {
  std::string host;
  int port = 0;
  std::string user;
  std::string pass;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("host", &DBCreds::host, OmitEmpty), field("port", &DBCreds::port, OmitEmpty),
                      field("user", &DBCreds::user, OmitEmpty), field("pass", &DBCreds::pass, OmitEmpty)};
  }
};

// Database list (q -> y).
struct DBListReq {
  DBCreds creds;
  static constexpr auto jsonFields() { return std::tuple{json::field("creds", &DBListReq::creds)}; }
};

struct DBInfo {
  std::string name;
  std::int64_t bytes = 0;  // data plus index bytes of all its tables
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &DBInfo::name), json::field("bytes", &DBInfo::bytes)};
  }
};

struct DBListRes {
  std::string version;
  // An empty list when the server has no user databases; absent (null) with err.
  std::optional<std::vector<DBInfo>> databases;
  std::string err;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("version", &DBListRes::version), field("databases", &DBListRes::databases),
                      field("err", &DBListRes::err, json::OmitEmpty)};
  }
};

// Database export (u), import (o) and their closing records.
struct DBDumpReq {
  DBCreds creds;
  std::vector<std::string> databases;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("creds", &DBDumpReq::creds), json::field("databases", &DBDumpReq::databases)};
  }
};

struct DBLoadReq {
  DBCreds creds;
  // The databases the import may touch: those of the export it receives.
  // Left out when empty, as older controllers send it; the import then
  // allows the first database the stream names and no other.
  std::vector<std::string> databases{};
  static constexpr auto jsonFields() {
    return std::tuple{json::field("creds", &DBLoadReq::creds),
                      json::field("databases", &DBLoadReq::databases, json::OmitEmpty)};
  }
};

struct DBEnd {
  std::string err;
  std::int64_t bytes = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("err", &DBEnd::err, json::OmitEmpty), json::field("bytes", &DBEnd::bytes)};
  }
};

struct DBRes {
  std::string err;
  std::vector<std::string> notes;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("err", &DBRes::err, json::OmitEmpty),
                      json::field("notes", &DBRes::notes, json::OmitEmpty)};
  }
};

// Database server setup (i -> w... I).
struct DBInstallReq {
  bool pma = false;
  static constexpr auto jsonFields() { return std::tuple{json::field("pma", &DBInstallReq::pma)}; }
};

struct DBInstallRes {
  std::string err;
  std::string user;
  std::string pass;
  std::string url;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("err", &DBInstallRes::err, OmitEmpty), field("user", &DBInstallRes::user, OmitEmpty),
                      field("pass", &DBInstallRes::pass, OmitEmpty), field("url", &DBInstallRes::url, OmitEmpty)};
  }
};

// A note for the operator: travels with the next sync record of its side
// that has `logs`, and alone as frame w while a database server is set up.
// How grave a note is; a LogItem carries it as "i", "w" or "e".
enum class LogLevel { Info, Warning, Error };

[[nodiscard]] constexpr std::string_view logLevelCode(LogLevel level) {
  switch (level) {
    case LogLevel::Warning: return "w";
    case LogLevel::Error: return "e";
    case LogLevel::Info: break;
  }
  return "i";
}

// The level a LogItem names; anything else is information.
[[nodiscard]] constexpr LogLevel logLevelOf(std::string_view code) {
  if (code == "w") return LogLevel::Warning;
  if (code == "e") return LogLevel::Error;
  return LogLevel::Info;
}

struct LogItem {
  std::string level;  // logLevelCode: "e" error, "w" warning, "i" information
  std::string text;   // already in the language of the side that wrote it
  bool operator==(const LogItem&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("l", &LogItem::level), json::field("m", &LogItem::text)};
  }
};

// The 12-byte greeting an agent writes before its first frame.
inline constexpr std::string_view kAgentGreeting{"\0KV-AGENT-1\n", 12};

}  // namespace kv
