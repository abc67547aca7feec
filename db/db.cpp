/*
 * Drives the database's own client program as a child process and turns its text output into
 * values. A login becomes option-file text, and the client is given only the path of that file, so
 * the password is not among its arguments. The output is read to its end within a limit before the
 * exit status decides between result and error. Listing the databases chains these steps: write
 * the option file, run the query, remove the file, decode names and sizes. The option file must
 * exist until the query has returned.
 */
#include "db/db.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "core/lang.hpp"
#include "core/text.hpp"
#include "sys/errors.hpp"
#include "sys/process.hpp"

namespace kv {

const LocalText errNoDBTools{
    "Auf diesem Server wurden keine MySQL/MariaDB-Programme (mysql, mysqldump) gefunden. Ist die Datenbank hier "
    "installiert?",
    "No MySQL/MariaDB programs (mysql, mysqldump) were found on this server. Is the database installed here?"};

namespace {

// The list query's output is a version and one line per schema; anything
// near this size is not a client answering that query.
constexpr std::size_t kMaxQueryOutput = 16 * 1024 * 1024;

// The names travel in hexadecimal: the client's batch output escapes a tab,
// a backslash or a line feed in a name, and such a name would then not be
// the one the dump program is given.
constexpr std::string_view kListSQL =
    "SELECT CONCAT('#V ', VERSION()); SELECT HEX(s.schema_name), COALESCE(SUM(t.data_length + t.index_length), 0) FROM "
    "information_schema.schemata s LEFT JOIN information_schema.tables t ON t.table_schema = s.schema_name GROUP BY "
    "s.schema_name ORDER BY s.schema_name";

// '*' stands for any run of characters, '?' for one; letter case is ignored
// as the Windows file system does.
bool globMatch(std::string_view pattern, std::string_view name) {
  // Matches greedily with one point of return: starP is the last '*' seen, starN where its run
  // ends. With "a*bc" and "abbc" the star first takes nothing, 'c' fails against the second 'b',
  // the star then takes one 'b' and the rest fits.
  std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lowerAscii(pattern[p]) == lowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      // Mismatch after a star: its run grows by one character and matching resumes right behind
      // it. Earlier stars need no retry, since the latest one can take up whatever they would
      // have.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up, so the pattern must be too; only trailing stars may remain, as they match
  // an empty run.
  return p == pattern.size();
}

// Writes the value in double quotes: backslash, double quote and line feed
// escaped as the client's option-file reader expects, nothing else changed.
void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  // A raw line feed would end the option's line, and the rest of the value would be read as a
  // further option.
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  out += '"';
}

// The bytes that HEX() wrote, or nothing for text that is not such output.
std::optional<std::string> fromHex(std::string_view hex) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // An empty field or a half pair cannot be turned into bytes, so the whole text is refused rather
  // than decoded in part.
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte: "6B76" gives 6*16+11 = 107 and 7*16+6 = 118, the name "kv".
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

Error clientFailed(const std::string& why) {
  return Error::plain(trf("Datenbank-Programm konnte nicht gestartet werden: {}",
                          "The database program could not be started: {}", why));
}

}  // namespace

std::vector<std::string> clientNames() { return {"mysql", "mariadb"}; }
std::vector<std::string> dumpNames() { return {"mysqldump", "mariadb-dump"}; }

std::vector<std::string> windowsDBToolCandidates(
    const std::vector<std::string>& names, const std::function<std::vector<std::string>(const std::string&)>& listFolders) {
  static const char* const kPatterns[] = {
      "C:\\Program Files\\MySQL\\MySQL Server *\\bin", "C:\\Program Files\\MariaDB *\\bin", "C:\\xampp\\mysql\\bin",
      "C:\\wamp64\\bin\\mysql\\mysql*\\bin",           "C:\\wamp64\\bin\\mariadb\\mariadb*\\bin"};
  std::vector<std::string> out;
  for (std::string_view pattern : kPatterns) {
    std::vector<std::string> folders;
    // One '*' per pattern is supported: only the path element that holds it is looked up on disk.
    // A pattern without a star is a candidate as it stands.
    std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) {
      folders.emplace_back(pattern);
    } else {
      // "C:\Program Files\MariaDB *\bin" splits into the parent "C:\Program Files", the element
      // "MariaDB *" and the rest "\bin". The min below covers a star in the last element, where no
      // further backslash is found.
      std::size_t elementStart = pattern.rfind('\\', star) + 1;
      std::size_t elementEnd = std::min(pattern.find('\\', star), pattern.size());
      std::string parent(pattern.substr(0, elementStart - 1));
      std::string_view element = pattern.substr(elementStart, elementEnd - elementStart);
      std::string_view rest = pattern.substr(elementEnd);
      std::vector<std::string> matches;
      for (auto& name : listFolders(parent))
        if (globMatch(element, name)) matches.push_back(std::move(name));
      // Sorted as text and then walked backwards, so "MySQL Server 8.0" is tried before "MySQL
      // Server 5.7".
      std::sort(matches.begin(), matches.end());
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) folders.push_back(parent + "\\" + *it + std::string(rest));
    }
    // All program names are tried in one folder before the next folder, so the folder order
    // outweighs the name order.
    for (const auto& folder : folders)
      for (const auto& name : names) out.push_back(folder + "\\" + name + ".exe");
  }
  return out;
}

std::string findDBTool(const char* envName, const std::vector<std::string>& names) {
  // A variable that is set but empty counts as not set, and the search goes on.
  if (const char* given = std::getenv(envName); given && *given) return given;
  for (const auto& name : names)
    if (std::string path = findProgram(name); !path.empty()) return path;
#ifdef _WIN32
  for (const auto& candidate : windowsDBToolCandidates(names, foldersIn))
    if (isExistingFile(candidate)) return candidate;
#endif
  return {};
}

std::string dbOptionText(std::string_view host, int port, std::string_view user, std::string_view pass) {
  std::string out = "[client]\n";
  // Without a user or password the line is left out altogether, which leaves the client to its own
  // defaults instead of giving it an empty value.
  if (!user.empty()) {
    out += "user=";
    appendQuoted(out, user);
    out += '\n';
  }
  if (!pass.empty()) {
    out += "password=";
    appendQuoted(out, pass);
    out += '\n';
  }
  // For an empty host or any spelling of "localhost", host, protocol and port are all left out,
  // and the client connects in its default local way. Host "db1" with port 3307 gives host="db1",
  // protocol=tcp and port=3307; port 0 adds no port line.
  std::string_view trimmedHost = trimSpace(host);
  if (!trimmedHost.empty() && lowerAscii(trimmedHost) != "localhost") {
    out += "host=";
    appendQuoted(out, host);
    out += "\nprotocol=tcp\n";
    if (port > 0) out += "port=" + std::to_string(port) + "\n";
  }
  return out;
}

Result<std::unique_ptr<SecretFile>> dbDefaults(std::string_view host, int port, std::string_view user,
                                               std::string_view pass) {
  return SecretFile::create("kv-db-", ".cnf", dbOptionText(host, port, user, pass));
}

Result<std::string> dbQuery(const SecretFile& options, std::string_view sql) {
  std::string client = findDBTool(kMysqlVar, clientNames());
  if (client.empty()) return fail(Error::localized(errNoDBTools));

  ChildSpec spec;
  spec.program = client;
  // The path comes from a call that is given the spec, so it has to happen before the child is
  // started from that spec.
  std::string optionPath = options.passTo(spec);
  // The client accepts --defaults-extra-file only as its first argument. -N drops the column
  // headings and -B separates columns by tabs, the form parseDBList reads.
  spec.args = {"--defaults-extra-file=" + optionPath, "-N", "-B", "-e", std::string(sql)};
  spec.input = ChildStdio::Null;
  spec.output = ChildStdio::Pipe;
  spec.error = ChildStdio::Pipe;
  auto child = ChildProcess::start(spec);
  if (!child) return fail(clientFailed(child.error().text()));

  ErrorTail errors((*child)->takeError());
  auto out = (*child)->takeOutput();
  if (!out) return fail(clientFailed(sysError(EMFILE, "pipe").text()));
  std::string output;
  std::optional<Error> readFailure;
  char buf[65536];
  while (true) {
    auto n = out->readSome(buf);
    if (!n) {
      readFailure = n.error();
      break;
    }
    if (*n == 0) break;
    // Checked before appending, so the collected output never grows past the limit.
    if (output.size() + *n > kMaxQueryOutput) {
      readFailure = Error::plain(trf("mehr als {} Bytes Ausgabe", "more than {} bytes of output", kMaxQueryOutput));
      break;
    }
    output.append(buf, *n);
  }
  // Nobody reads the pipe after a failure; a client still writing could block on it, and the wait
  // below would not return.
  if (readFailure) (*child)->kill();
  auto status = (*child)->wait();
  std::string tail = errors.finish();

  // A clean exit alone is not enough: output that broke off or was too long must not pass as a
  // complete answer.
  if (status && status->success() && !readFailure) return output;
  if (!tail.empty()) return fail(Error::plain(std::string(tr("Datenbank meldet: ", "Database says: ")) + tail));
  // Used only when the client left no message of its own. A read failure comes first, because the
  // exit status then merely reflects the kill.
  std::string why = readFailure ? readFailure->text() : !status ? status.error().text() : status->text();
  return fail(clientFailed(why));
}

bool isSystemSchema(std::string_view name) {
  std::string lower = lowerAscii(name);
  return lower == "information_schema" || lower == "performance_schema" || lower == "mysql" || lower == "sys";
}

DBListing parseDBList(std::string_view output) {
  DBListing out;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // The last line may lack a line feed; then everything is taken and the loop ends.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // '#' is not a hexadecimal digit, so a version line cannot be confused with a line that
    // carries a name.
    if (line.size() >= 3 && line.starts_with("#V ")) {
      out.version = std::string(line.substr(3));
      continue;
    }
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto name = fromHex(line.substr(0, tab));
    if (!name || isSystemSchema(*name)) continue;
    std::string_view sizeText = trimSpace(line.substr(tab + 1));
    // Read as a floating-point number so that a sum written with decimals or an exponent is
    // accepted too. Text that does not parse completely, and values not above zero, leave the size
    // at 0 while the database stays listed.
    double size = 0;
    auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
    std::int64_t bytes = 0;
    // Converting a double beyond the 64-bit range is undefined; from 9.2e18, just under the limit
    // of about 9.223e18, the largest value is used instead.
    if (ec == std::errc() && end == sizeText.data() + sizeText.size() && std::isfinite(size) && size > 0)
      bytes = size >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(size);
    out.databases.push_back(DBInfo{std::move(*name), bytes});
  }
  return out;
}

DBListResult dbList(const DBCreds& creds) {
  DBListResult result;
  auto options = dbDefaults(creds.host, creds.port, creds.user, creds.pass);
  if (!options) {
    result.err = options.error().text();
    return result;
  }
  // The file with the login is removed straight after the query, before its result is looked at,
  // so that success and failure both leave it gone.
  auto output = dbQuery(**options, kListSQL);
  (*options)->remove();
  if (!output) {
    result.err = output.error().text();
    return result;
  }
  DBListing listing = parseDBList(*output);
  result.version = std::move(listing.version);
  result.databases = std::move(listing.databases);
  return result;
}

}  // namespace kv
