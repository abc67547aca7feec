// The building blocks every database request shares: finding the server's
// own client programs, the client option file that carries a login, running
// one SQL statement, and the list of user databases with their sizes. The
// agent never speaks the database's protocol itself; the client programs
// do. Export, import and server setup build on this module.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/requests.hpp"
#include "sys/secret_file.hpp"

namespace kv {

// "Auf diesem Server wurden keine MySQL/MariaDB-Programme ... gefunden."
extern const LocalText errNoDBTools;

// The client (mysql, then mariadb) and the export program (mysqldump, then mariadb-dump).
inline constexpr const char* kMysqlVar = "KV_MYSQL";
inline constexpr const char* kMysqldumpVar = "KV_MYSQLDUMP";
[[nodiscard]] std::vector<std::string> clientNames();
[[nodiscard]] std::vector<std::string> dumpNames();

// The program named by the environment variable (as it is, unchecked), else
// the first of the names in the search path, else on Windows the first in
// the usual installation folders; "" when there is none.
[[nodiscard]] std::string findDBTool(const char* envName, const std::vector<std::string>& names);

// Windows installation folders, the highest version first: each folder
// pattern's matches sorted by name and tried from the last, each program
// name with ".exe". listFolders(parent) gives the names of the folders in
// parent. Pure logic, so it runs everywhere.
[[nodiscard]] std::vector<std::string> windowsDBToolCandidates(
    const std::vector<std::string>& names, const std::function<std::vector<std::string>(const std::string&)>& listFolders);

#ifdef _WIN32
// The Windows layer (db_windows.cpp): folder names in parent, and whether a
// path is an existing file that is not a folder.
[[nodiscard]] std::vector<std::string> foldersIn(const std::string& parent);
[[nodiscard]] bool isExistingFile(const std::string& path);
#endif

// The content of the client option file for a login (quoted values, the
// host only when it is not local, the port only with a host).
[[nodiscard]] std::string dbOptionText(std::string_view host, int port, std::string_view user, std::string_view pass);

// Writes the option file ("kv-db-*.cnf", mode 0600). Destroying the result
// removes it; it has no name at all where the system allows that.
[[nodiscard]] Result<std::unique_ptr<SecretFile>> dbDefaults(std::string_view host, int port, std::string_view user,
                                                             std::string_view pass);

// Runs one SQL text through the client (-N -B -e) and returns its standard
// output; a failure carries the client's own last words.
[[nodiscard]] Result<std::string> dbQuery(const SecretFile& options, std::string_view sql);

// The schemas every server has, compared in lower case.
[[nodiscard]] bool isSystemSchema(std::string_view name);

struct DBListing {
  std::string version;
  std::vector<DBInfo> databases;
};
// Reads the output of the list query: "#V " lines carry the version, other
// lines a name in hexadecimal, a tab and a size.
[[nodiscard]] DBListing parseDBList(std::string_view output);

// The server version and its user databases with their sizes, in the
// server's name order; `err` is empty on success.
struct DBListResult {
  std::string version;
  std::vector<DBInfo> databases;
  std::string err;
};
[[nodiscard]] DBListResult dbList(const DBCreds& creds);

}  // namespace kv
