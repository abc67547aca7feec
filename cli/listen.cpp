/*
 * Runs a listening peer on the terminal. Both commands fill a ListenCfg from their options and
 * hand it to runListener, which starts the server, opens a firewall rule where wanted and prints
 * the fitting banner. serveListener then lets one thread serve while the calling thread draws the
 * progress and waits for an interrupt; an atomic flag and the watch's wake connect the two. Usage
 * and start errors give exit code 2, a finished run 0.
 */
#include "cli/listen.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "agent/agent.hpp"
#include "cli/flags.hpp"
#include "cli/reports.hpp"
#include "cli/ui.hpp"
#include "core/lang.hpp"
#include "core/text.hpp"
#include "net/key.hpp"
#include "sync/records.hpp"
#include "sys/cmdline.hpp"
#include "sys/signals.hpp"
#include "sys/sys.hpp"

#ifndef KV_MAKER_URL
#define KV_MAKER_URL "https://kovanta.example"
#endif

namespace kv {
namespace {

// Length of one wait for an interrupt, and thereby the pace at which the progress line is redrawn.
constexpr auto kProgressRefresh = std::chrono::milliseconds(500);
constexpr auto kStopGrace = std::chrono::seconds(3);

#ifdef _WIN32
// Being a constant tested with a plain if, it lets the code for both platforms compile everywhere;
// the functions called there must exist on each.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// A firewall rule opened for the listener, closed again when it goes.
class FirewallRule {
 public:
  explicit FirewallRule(std::string name) : name_(std::move(name)) {}
  // A copy would close the same rule a second time in its destructor. Declaring these also leaves
  // the class without a move, which is why the owner builds it in place.
  FirewallRule(const FirewallRule&) = delete;
  FirewallRule& operator=(const FirewallRule&) = delete;
  ~FirewallRule() {
    if (!name_.empty()) firewallClose(name_);
  }
 private:
  std::string name_;
};

void printAgentBanner(UI& ui, const std::vector<std::string>& addresses, int port, bool ruleOpen) {
  ui.head(tr("Kovanta – dieser Server ist bereit", "Kovanta – this server is ready"));
  ui.info(trf("Adresse dieses Servers:  {}   (Port {})", "Address of this server:  {}   (port {})", joined(addresses),
              port));
  ui.info(tr("Jetzt in der Kovanta-App auf dem PC die Adresse eintragen und auf \"Verbinden\" klicken.",
             "Now enter this address in the Kovanta app on your PC and click \"Connect\"."));
  // The hint is left out only on Windows with the rule open; elsewhere this program opens no rule,
  // so it is always shown.
  if (kWindows && !ruleOpen) {
    ui.info(trf("Falls die App keine Verbindung bekommt: Port {} (TCP, eingehend) in der Windows-Firewall freigeben.",
                "If the app cannot connect: allow port {} (TCP, inbound) in the Windows firewall.", port));
  } else if (!kWindows) {
    ui.info(trf("Falls die App keine Verbindung bekommt: Port {0}/tcp in der Firewall freigeben (z. B. \"ufw allow "
                "{0}/tcp\").",
                "If the app cannot connect: allow port {0}/tcp in the firewall (e.g. \"ufw allow {0}/tcp\").", port));
  }
  ui.info(tr("Der Agent beendet sich von selbst, sobald die App fertig ist. Abbrechen mit Strg+C.",
             "The agent exits by itself as soon as the app is done. Cancel with Ctrl+C."));
  ui.info(trf("Kovanta ist ein kostenloses Werkzeug – mehr unter {}", "Kovanta is a free tool – more at {}",
              KV_MAKER_URL));
  ui.line("");
}

void printListenBanner(UI& ui, const Server& server, const std::vector<std::string>& addresses, int port,
                       std::string_view modeText, bool ruleOpen) {
  const ListenCfg& cfg = server.cfg();
  // The formatted key is for the line people read; the connection code below is built from the key
  // as configured.
  std::string key = prettyKey(cfg.key);
  ui.head("Dieser Server wartet als Gegenstelle auf die Verbindung");
  ui.info(fmt::format("Adresse:     {}", joined(addresses)));
  ui.info(fmt::format("Port:        {} (TCP)", port));
  ui.lineStyled({{"  Schlüssel:   "}, {key, Style::BoldYellow}});
  ui.info(fmt::format("Erlaubt:     {}", modeText));
  if (!server.policy().jail().empty()) {
    ui.info(fmt::format("Freigegeben: nur {}", server.policy().jail()));
  } else {
    ui.info("Freigegeben: alle Ordner, auf die dieser Benutzer Zugriff hat");
  }
  ui.line("");
  ui.info("Auf dem ANDEREN Server Kovanta starten, \"senden\" oder \"holen\" wählen");
  ui.info("und diesen Verbindungscode eingeben (enthält Adresse und Schlüssel):");
  ui.line("");
  // The code carries one address, the first in the list. With none found it holds a placeholder,
  // which the warning further down asks the user to replace.
  std::string code = connectionCode(addresses.empty() ? "SERVER-ADRESSE" : addresses.front(), port, cfg.key);
  ui.lineStyled({{"      "}, {code, Style::BoldGreen}});
  ui.line("");
  if (!addresses.empty()) {
    ui.info("Hinter NAT oder bei Cloud-Servern ggf. die öffentliche IP statt der angezeigten verwenden.");
  } else {
    ui.warn("Keine Netzwerk-Adresse gefunden – bitte SERVER-ADRESSE durch die IP dieses Servers ersetzen.");
  }
  if (ruleOpen) {
    ui.info(tr("Die Windows-Firewall wurde für diesen Port geöffnet und wird beim Beenden wieder geschlossen.",
               "The Windows firewall was opened for this port and will be closed again on exit."));
  } else if (kWindows) {
    ui.info(fmt::format("Falls keine Verbindung zustande kommt: Port {} (TCP, eingehend) in der Windows-Firewall "
                        "freigeben.",
                        port));
  } else {
    ui.info(fmt::format("Falls keine Verbindung zustande kommt: Port {0}/tcp in der Firewall freigeben (z. B. \"ufw "
                        "allow {0}/tcp\").",
                        port));
  }
  ui.info("Beenden mit Strg+C.");
  ui.line("");
}

}  // namespace

void UIListenOutput::line(std::string_view text) { ui_.line(text); }
void UIListenOutput::endLive() { ui_.endLive(); }

int runListener(UI& ui, bool openFirewall, ListenCfg cfg) {
  // Declared before the server that is given it, so it is destroyed after the server.
  UIListenOutput output(ui);
  auto started = startServer(output, std::move(cfg));
  if (!started) {
    failLines(ui, started.error().text());
    return 2;
  }
  Server& server = **started;
  // cfg has been moved from, so the settings are read back from the server. The port comes from
  // there too, and the firewall rule and the banner use that one.
  const ListenCfg& config = server.cfg();
  int port = server.port();

  // Filled only if the rule was opened. Its destructor closes the rule when this function returns,
  // and has_value() tells the banners which hint to print.
  std::optional<FirewallRule> rule;
  if (kWindows && openFirewall) {
    if (auto name = firewallOpen(port)) {
      rule.emplace(std::move(*name));
    } else {
      ui.warn(tr("Die Windows-Firewall konnte nicht automatisch geöffnet werden (als Administrator starten?).",
                 "The Windows firewall could not be opened automatically (start as administrator?)."));
    }
  }

  std::vector<std::string> addresses;
  // A listener bound to one address is reachable only there, so only that one is shown. An empty
  // or wildcard bind covers all interfaces, and the local addresses are listed instead.
  if (!config.bind.empty() && config.bind != "0.0.0.0" && config.bind != "::") {
    addresses.push_back(config.bind);
  } else {
    addresses = localAddresses();
  }
  std::string_view modeText = config.allowRecv && !config.allowSend   ? "nur empfangen (Ziel)"
                              : config.allowSend && !config.allowRecv ? "nur senden (Quelle)"
                                                                       : "senden und empfangen";
  // Ctrl+C is taken over before the banner invites it.
  InterruptWatch interrupts;
  if (config.agent) {
    printAgentBanner(ui, addresses, port, rule.has_value());
  } else {
    printListenBanner(ui, server, addresses, port, modeText, rule.has_value());
  }
  return serveListener(ui, server, interrupts);
}

// For callers without a watch of their own: signals are watched from this call on, not from an
// earlier banner.
int serveListener(UI& ui, Server& server) {
  InterruptWatch interrupts;
  return serveListener(ui, server, interrupts);
}

int serveListener(UI& ui, Server& server, InterruptWatch& interrupts) {
  // Shared by both threads. It is set before the wake, as the loop could otherwise test it too
  // early and wait another round.
  std::atomic<bool> served{false};
  // The thread uses locals of this function by reference, so the function may not return while it
  // runs. It ends in a join or with the whole process.
  std::thread serving([&] {
    server.serve();
    served.store(true);
    interrupts.wake();
  });
  ProgressView view;
  while (true) {
    // True means an interrupt. After a mere timeout the loop goes on to check whether the server
    // ended by itself, then redraws.
    if (interrupts.wait(kProgressRefresh)) {
      ui.endLive();
      // Sessions still running are cut rather than awaited.
      server.abort();
      break;
    }
    if (served.load()) {
      ui.endLive();
      break;
    }
    // Without an active session nothing is drawn in this round.
    if (auto active = server.active()) ui.live(view.render(*active));
  }
  // A cut session ends at its next read or write; one stuck in the file
  // system (a hung network mount) must not keep the operator waiting, so
  // after a grace period the process ends without it.
  auto grace = std::chrono::steady_clock::now() + kStopGrace;
  // Looks every 20 ms for at most 3 seconds. If the server ended by itself, served is already true
  // and there is no wait.
  while (!served.load() && std::chrono::steady_clock::now() < grace)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ui.info(tr("Gegenstelle beendet.", "Stopped."));
  // Joining would wait for the stuck thread, and destroying it unjoined would call std::terminate.
  // _Exit avoids both but runs no destructors or exit handlers, so buffered output is flushed by
  // hand first.
  if (!served.load()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // serve() has returned by now, so the join has next to nothing to wait for.
  serving.join();
  return 0;
}

int cmdListen(UI& ui, const std::vector<std::string>& args) {
  ListenCfg cfg;
  std::string mode = "both";
  bool firewall = false;
  // Read before the options, so that --key overrides the environment.
  if (const char* env = std::getenv("KV_KEY")) cfg.key = env;
  OptionSet options("listen");
  options.addInt("port", &cfg.port);
  options.addText("bind", &cfg.bind);
  options.addText("key", &cfg.key);
  options.addText("root", &cfg.root);
  options.addText("mode", &mode);
  options.addBool("once", &cfg.once);
  options.addBool("firewall", &firewall);
  auto positional = parseFlags(options, args);
  // The key leaves the process list as soon as it has been read.
  hideArgumentText(cfg.key);
  // Checked only after the key was hidden: a wrong option behind --key must not leave the key
  // visible in the process list.
  if (!positional) return usageError(ui, "listen", positional.error());
  // listen takes no positional arguments. Without an error to pass on, the user sees just the hint
  // where help is found.
  if (!positional->empty()) return usageError(ui, "listen", nullptr);
  // Compared in lower case, while the error below quotes the mode as typed. Directions are seen
  // from this server: "quelle" only sends, "ziel" only receives.
  std::string lower = lowerAscii(mode);
  if (lower == "both" || lower == "beides") {
    cfg.allowSend = cfg.allowRecv = true;
  } else if (lower == "send" || lower == "senden" || lower == "quelle") {
    cfg.allowSend = true;
    cfg.allowRecv = false;
  } else if (lower == "receive" || lower == "recv" || lower == "empfangen" || lower == "ziel") {
    cfg.allowSend = false;
    cfg.allowRecv = true;
  } else {
    return usageError(ui, "listen",
                      Error::plain(fmt::format("unbekannter Wert für --mode: {} (erlaubt: both, receive, send)", mode)));
  }
  // Covers a missing key as well as an explicit empty one: --key= clears what KV_KEY supplied and
  // gets a generated key, which the banner then shows.
  if (cfg.key.empty()) cfg.key = genKey();
  cfg.agent = false;
  return runListener(ui, firewall, std::move(cfg));
}

namespace {

// "^https?://[A-Za-z0-9._~:/%-]+$"
bool validHubAddress(std::string_view address) {
  // 8 and 7 are the lengths of the prefixes, so only what follows the scheme is checked. The
  // scheme must be in lower case.
  if (address.starts_with("https://")) return plainAddressRest(address.substr(8));
  if (address.starts_with("http://")) return plainAddressRest(address.substr(7));
  return false;
}

}  // namespace

// The token is taken from --token, then from a single positional argument, then from KV_KEY. Each
// source is used only if those before it gave nothing.
int cmdAgent(UI& ui, const std::vector<std::string>& args) {
  ListenCfg cfg;
  std::string token, lang, hub;
  bool selfDelete = false;
  OptionSet options("agent");
  options.addInt("port", &cfg.port);
  options.addText("root", &cfg.root);
  options.addText("token", &token);
  options.addBool("self-delete", &selfDelete);
  options.addText("lang", &lang);
  options.addText("hub", &hub);
  auto positional = parseFlags(options, args);
  hideArgumentText(token);
  // A token given without an option name is known only after parsing, so it needs a hiding call of
  // its own.
  if (positional && token.empty() && positional->size() == 1) {
    token = positional->front();
    hideArgumentText(token);
  }
  if (!positional) return usageError(ui, "agent", positional.error());
  // The app's loader hands the key over this way, out of the process list.
  if (token.empty() && positional->empty())
    if (const char* env = std::getenv("KV_KEY")) token = env;
  // Has to come before the messages below, whose language tr picks.
  adoptLang(lang);
  // Two or more positional arguments are refused even if the token is usable. An empty token that
  // no source filled is judged by keyUsable as well.
  if (!keyUsable(token) || positional->size() > 1) {
    return usageError(ui, "agent",
                      Error::plain(std::string(tr(
                          "Bitte den Befehl genau so eingeben, wie ihn die Kovanta-App anzeigt (agent TOKEN).",
                          "Please enter the command exactly as the Kovanta app shows it (agent TOKEN)."))));
  }
  // Done only once the token has passed, so a mistyped command doesn't get this far.
  if (selfDelete) selfDeleteIfPushedCopy();
  cfg.key = token;
  cfg.allowSend = cfg.allowRecv = true;
  cfg.once = true;
  cfg.agent = true;
  if (!hub.empty()) {
    if (!validHubAddress(hub))
      return usageError(ui, "agent", Error::plain(std::string(tr("Die Adresse hinter --hub ist ungültig.",
                                                                 "The address after --hub is invalid."))));
    ui.fail(tr("Die Verbindung über den Hub ist in dieser Version noch nicht verfügbar.",
               "The connection through the hub is not available in this version yet."));
    return 2;
  }
  // There is no firewall option here: the rule is tried only on Windows with administrator rights.
  // Without them no warning about a failed opening appears, just the banner's hint.
  return runListener(ui, kWindows && isAdmin(), std::move(cfg));
}

}  // namespace kv
