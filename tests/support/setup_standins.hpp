// A folder of programs for the database setup script to find on PATH in
// place of the machine's own: stand-ins for the package managers, the
// service manager, the database client and the other helpers, and
// recording wrappers around the few real tools it needs. Every one of them
// appends its name and arguments to a log, so a test sees every command
// line the script produced; nothing of the machine is changed.
//
// The stand-ins use the real tools by their full paths, unlogged.
// Behaviour is chosen by files in state(): "units" (the service units that
// exist, one a line), "uid", "root-password", "start-fails",
// "apt-update-fails", "install-fails", "pma-fails", "account-fails".
#pragma once

#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace kv::test {

class SetupStandIns {
 public:
  enum class Client { Fake, None };

  explicit SetupStandIns(const std::string& root) : bin_(root + "/bin"), state_(root + "/state") {
    makeDirs(bin_);
    makeDirs(state_);
    writeFile(state_ + "/log", "");
    for (const char* real : {"sh", "head", "tr", "grep"}) wrap(real, realPath(real));
    tool("id", "/bin/cat \"$state/uid\" 2>/dev/null || echo 0\n");
    tool("sleep", "");
    tool("ln", "");
    tool("a2enconf", "");
    tool("hostname", "echo '192.0.2.7 10.0.0.1 '\n");
    tool("debconf-set-selections", "/bin/cat > \"$state/debconf\"\n");
    tool("systemctl",
         "for a; do last=$a; done\n"
         "case \"$1\" in\n"
         "  list-unit-files) /bin/grep -x \"$last\" \"$state/units\" 2>/dev/null | /bin/sed 's/$/ enabled enabled/' || true ;;\n"
         "  start) [ ! -e \"$state/start-fails\" ] ;;\n"
         "  *) exit 0 ;;\n"
         "esac\n");
    packageManager("apt-get");
    client(Client::Fake);
  }

  [[nodiscard]] const std::string& bin() const { return bin_; }
  [[nodiscard]] const std::string& state() const { return state_; }
  [[nodiscard]] std::string log() const { return readFile(state_ + "/log"); }
  // The log without the real tools, whose calls in pipelines interleave
  // with the other side's in any order.
  [[nodiscard]] std::string calls() const {
    std::string out, all = log();
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      std::string line = all.substr(at, end - at + 1);
      at = end == std::string::npos ? all.size() : end + 1;
      std::string name = line.substr(0, line.find(' '));
      if (name != "sh" && name != "head" && name != "tr" && name != "grep") out += line;
    }
    return out;
  }
  void set(const std::string& name, const std::string& content = "") { writeFile(state_ + "/" + name, content); }
  void remove(const std::string& program) { std::filesystem::remove(bin_ + "/" + program); }

  // A program that logs its arguments and then runs body.
  void tool(const std::string& name, const std::string& body) {
    writeProgram(bin_ + "/" + name, "state='" + state_ + "'\necho \"" + name + " $*\" >> \"$state/log\"\n" + body);
  }
  // A real program behind a logging wrapper.
  void wrap(const std::string& name, const std::string& real, const std::string& extraArgs = "") {
    tool(name, "exec '" + real + "' " + extraArgs + " \"$@\"\n");
  }

  // apt-get, dnf or yum; installing mariadb-server makes its unit appear.
  void packageManager(const std::string& name) {
    for (const char* pm : {"apt-get", "dnf", "yum"}) remove(pm);
    tool(name,
         "case \"$*\" in\n"
         "  update*) [ -e \"$state/apt-update-fails\" ] && exit 100; echo 'Reading package lists...' ;;\n"
         "  *phpmyadmin*) [ -e \"$state/pma-fails\" ] && { echo 'E: Unable to locate package phpmyadmin'; exit 100; }\n"
         "    echo 'Setting up phpmyadmin ...' ;;\n"
         "  *mariadb-server*) [ -e \"$state/install-fails\" ] && { echo 'E: broken packages' >&2; exit 100; }\n"
         "    echo 'mariadb.service' >> \"$state/units\"; echo 'Setting up mariadb-server ...' ;;\n"
         "esac\n");
  }

  // The database client as "mariadb": a stand-in that knows two queries
  // and keeps the statements it is fed, or none at all.
  void client(Client kind, const std::string& name = "mariadb") {
    remove("mariadb");
    remove("mysql");
    if (kind == Client::None) return;
    tool(name,
         "case \"$*\" in\n"
         "  *'SELECT 1'*) [ -e \"$state/root-password\" ] && { echo \"ERROR 1045 (28000): Access denied for user "
         "'root'@'localhost' (using password: NO)\" >&2; exit 1; }; exit 0 ;;\n"
         "  *'SELECT VERSION()'*) echo '10.11.6-MariaDB-0+deb12u1' ;;\n"
         "  *) /bin/cat > \"$state/account.sql\"\n"
         "     if [ -e \"$state/account-fails\" ]; then /bin/cat \"$state/account.sql\" >&2; "
         "echo 'ERROR 1064 (42000) at line 1: syntax error' >&2; exit 1; fi ;;\n"
         "esac\n");
  }

  static std::string realPath(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/"})
      if (std::filesystem::exists(std::string(dir) + name)) return std::string(dir) + name;
    return "/usr/bin/" + name;
  }

 private:
  std::string bin_, state_;
};

}  // namespace kv::test
