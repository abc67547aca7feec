/*
 * Loads and saves the app's settings as a small JSON file. Loading decodes into a fresh record and
 * then clears single values that are not accepted, so the caller gets usable settings whatever the
 * file holds. Saving writes the values unchecked, so a caller has to ask downloadURLAccepted
 * beforehand.
 */
#include "app/config.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/lang.hpp"
#include "core/path.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"
#include "sys/sys.hpp"

namespace kv {

namespace {

// A settings file is a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxConfigBytes = 64 * 1024;

// Goes through char8_t because Windows would read a plain char string in its own code page instead
// of UTF-8.
std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The parent folder of a path in this system's form.
std::string folderOf(const std::string& path) {
  // The first loop drops the file name, the second the separators before it, but not a leading
  // one: "/a/config.json" gives "/a", "/config.json" gives "/", a bare name gives "".
  std::size_t cut = path.size();
  while (cut > 0 && !isPathSeparator(path[cut - 1], runningPathSystem())) --cut;
  while (cut > 1 && isPathSeparator(path[cut - 1], runningPathSystem())) --cut;
  return path.substr(0, cut);
}

}  // namespace

std::string appConfigPath() {
  std::string base = userConfigDir();
  if (base.empty()) return {};
  return joinPath(joinPath(base, "Kovanta"), "config.json");
}

bool downloadURLAccepted(std::string_view url) {
  return url.starts_with("https://") && plainAddressRest(url.substr(8));
}

std::string downloadURLRefusal() {
  return std::string(tr("Bitte eine Adresse in der Form https://example.com/downloads eintragen (ohne Leer- und "
                        "Sonderzeichen).",
                        "Enter an address like https://example.com/downloads (no spaces or special characters)."));
}

AppConfig loadAppConfig(const std::string& path, bool* found) {
  if (found) *found = false;
  AppConfig cfg;
  if (path.empty()) return cfg;
  std::error_code ec;
  auto size = std::filesystem::file_size(fsPath(path), ec);
  // A file that is too large is treated like a missing one, before any of it is read.
  if (ec || size > kMaxConfigBytes) return cfg;
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return cfg;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (found) *found = true;
  AppConfig read;
  // Decoding into a separate record keeps a text that fails half-way from leaving cfg partly
  // filled; found stays true even then.
  if (json::decodeInto(text, read)) cfg = read;
  if (!downloadURLAccepted(cfg.downloadURL)) cfg.downloadURL.clear();
  if (cfg.lang != "de" && cfg.lang != "en") cfg.lang.clear();
  return cfg;
}

Status saveAppConfig(const std::string& path, const AppConfig& cfg) {
  KV_TRY(makeFolders(folderOf(path)));
  // The fields are written out by hand, so a new entry in jsonFields needs its line here too, or
  // saving would drop it.
  std::string text = "{\n  \"downloadURL\": ";
  json::writeString(text, cfg.downloadURL);
  text += ",\n  \"lang\": ";
  json::writeString(text, cfg.lang);
  text += "\n}\n";
  {
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    if (!out) return fail(Error::plain(trf("{} kann nicht geschrieben werden", "{} cannot be written", path)));
    out << text;
    // An error met only when the destructor closes the file would go unnoticed, hence the explicit
    // flush.
    if (!out.flush()) return fail(Error::plain(trf("{} kann nicht geschrieben werden", "{} cannot be written", path)));
  }
  // The file holds nothing secret; others may read it whatever the umask said.
  std::error_code ec;
  // A failure here stays in ec and does not make the save fail.
  std::filesystem::permissions(fsPath(path),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               ec);
  return {};
}

}  // namespace kv
