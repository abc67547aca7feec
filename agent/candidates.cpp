/*
 * Turns a fixed list of folders into the suggestions for the machine it runs on. The table
 * functions only assemble paths and labels; pickCandidates then checks them against the disk.
 * Table order matters twice: it is the order of the result, and when two rules name the same
 * folder, the first one accepted gives the label.
 */
#include "agent/candidates.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/lang.hpp"
#include "sync/walk.hpp"
#include "sys/sys.hpp"

namespace kv {

// home comes last, so for a user whose home is /root the fixed rule wins and home adds no second
// entry.
std::vector<CandidateRule> linuxCandidateTable(const std::string& home) {
  return {
      {"/home", "Benutzer-Verzeichnisse", "user directories"},
      {"/root", "Home-Verzeichnis von root", "home directory of root"},
      {"/var/www", "Webseiten (Apache/Nginx)", "websites (Apache/Nginx)"},
      {"/srv", "Dienst-Daten", "service data"},
      {"/opt", "Zusatz-Software", "add-on software"},
      {"/etc", "System-Konfiguration", "system configuration"},
      {"/var/lib/mysql", "MySQL/MariaDB-Daten (Dienst vorher stoppen oder Dump nutzen)",
       "MySQL/MariaDB data (stop the service first or use a dump)"},
      {"/var/lib/postgresql", "PostgreSQL-Daten (Dienst vorher stoppen oder Dump nutzen)",
       "PostgreSQL data (stop the service first or use a dump)"},
      {"/var/mail", "Postfächer", "mailboxes"},
      {"/var/vmail", "virtuelle Postfächer", "virtual mailboxes"},
      {"/var/backups", "Backups", "Backups"},
      {"/usr/local", "lokal installierte Software", "locally installed software"},
      {home, "dein Home-Verzeichnis", "your home directory"},
  };
}

std::vector<CandidateRule> windowsCandidateTable(const std::string& home, const std::string& systemDrive,
                                                 const std::vector<std::string>& fixedDrives) {
  // The profile itself may be offered while empty. systemDrive must have no trailing backslash, as
  // in "C:".
  std::vector<CandidateRule> rules{
      {home, "dein Benutzerprofil", "your user profile", false},
      {home + "\\Desktop", "Desktop", "Desktop"},
      {home + "\\Documents", "Dokumente", "Documents"},
      {home + "\\Downloads", "Downloads", "Downloads"},
      {systemDrive + "\\Users", "alle Benutzerprofile", "all user profiles"},
      {systemDrive + "\\inetpub\\wwwroot", "IIS-Webseiten", "IIS-Webseiten"},
      {systemDrive + "\\xampp\\htdocs", "XAMPP-Webseiten", "XAMPP-Webseiten"},
  };
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& drive : fixedDrives) {
    std::string name = drive;
    while (!name.empty() && name.back() == '\\') name.pop_back();
    // With drives "c:\" and "D:\" and systemDrive "C:", the first is skipped and the second is
    // labelled "Drive D:". Its path keeps the backslash, because a bare "D:" means the current
    // folder on that drive.
    if (lower(name) == lower(systemDrive)) continue;
    rules.push_back({drive, "Laufwerk " + name, "Drive " + name});
  }
  return rules;
}

std::vector<Candidate> pickCandidates(const std::vector<CandidateRule>& rules, PathSystem sys) {
  std::vector<Candidate> out;
  std::set<std::string> seen;
  for (const auto& rule : rules) {
    if (rule.path.empty()) continue;
    std::string clean = cleanPath(rule.path, sys);
    // The key is for comparison alone; the result keeps the letter case of the cleaned path.
    std::string key = clean;
    if (sys == PathSystem::Windows)
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (seen.contains(key)) continue;
    auto info = examinePath(clean);
    if (!info || info->type != FileType::Folder) continue;
    if (rule.mustBeNonEmpty && !folderHasEntries(clean)) continue;
    // Recorded only on acceptance, so a folder turned down as empty can still come in through a
    // later rule that allows empty ones.
    seen.insert(key);
    out.push_back({clean, std::string(tr(rule.labelDe, rule.labelEn))});
  }
  return out;
}

}  // namespace kv
