#include "app/server.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "cli/flags.hpp"
#include "core/lang.hpp"
#include "core/version.hpp"
#include "net/key.hpp"
#include "sys/stream.hpp"

namespace kv {

namespace {

// agentCommands leaves out --port for this value, so it has to match the port an agent uses when
// none is given.
constexpr int kDefaultAgentPort = 47600;

std::string withoutTrailingSlashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// scheme://host[:port] of an address: what a browser sends as Origin.
std::string originOf(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  std::size_t end = url.find('/', scheme + 3);
  return url.substr(0, end);
}

// Collects the differences over the full length instead of stopping at the first one, so the time
// taken doesn't tell how many leading characters were right.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

AppServer::AppServer(AppOptions options, AppEnvironment env)
    : options_(std::move(options)), env_(std::move(env)), token_(randHex(16)) {}

std::unique_ptr<AppServer> AppServer::create(AppOptions options, AppEnvironment env) {
  std::unique_ptr<AppServer> app(new AppServer(std::move(options), std::move(env)));
  app->started_ = app->env_.clock->now();
  app->idle_ = app->started_;
  // Both entries must exist from here on: snapshotLocked fetches them with at(), which throws on a
  // missing key.
  for (const char* name : {"src", "dst"}) app->sides_[name].token = genKey();
  app->cfgPath_ = app->env_.configPath ? *app->env_.configPath : appConfigPath();
  if (!app->cfgPath_.empty()) {
    bool found = false;
    app->cfg_ = loadAppConfig(app->cfgPath_, &found);
    // A file decides the language, also when it names none (German);
    // without one the environment's choice stays.
    if (found) setLang(app->cfg_.lang);
  }
  // Has to come after the settings file was read: hub mode discards the loaded settings, the path
  // and the language that the file may just have set.
  if (app->options_.hub()) {
    app->hubURL_ = withoutTrailingSlashes(app->options_.hubURL);
    app->hubOrigin_ = originOf(app->hubURL_);
    app->cfgPath_.clear();
    app->cfg_ = {};
    setLang("");
    for (auto& [name, side] : app->sides_) side.method = "hub";
  }
  return app;
}

// The order matters: shutdown() cuts the links and ends the event queues first, so that threads
// waiting on them can finish before they are joined. The sides go last, when no task is left to
// use them.
AppServer::~AppServer() {
  shutdown();
  if (http_) http_->close();
  if (serving_.joinable()) serving_.join();
  // A task may start another one (quit starts the shutdown), so the list
  // is taken until it stays empty.
  while (true) {
    // The list is swapped out under the lock but joined without it, because a task that calls
    // background() needs tasksMu_ and could otherwise never end.
    std::list<Task> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (Task& t : tasks) t.thread.join();
  }
  std::lock_guard lock(mu_);
  sides_.clear();
}

Status AppServer::start() {
  listener_ = KV_TRY(TcpListener::open("127.0.0.1", options_.port));
  // Read back from the listener, since with port 0 the system picks a free one. port_ and addr_
  // are set before the serving thread starts because authorized() reads them without a lock.
  port_ = listener_->port();
  addr_ = fmt::format("127.0.0.1:{}", port_);
  http::ServerOptions serverOptions;
  serverOptions.headTimeout = http::kAppHeadTimeout;
  http_ = std::make_unique<http::Server>(routes(), serverOptions);
  serving_ = std::thread([this] { http_->serve(*listener_); });
  return {};
}

std::string AppServer::url() const { return fmt::format("http://{}/#{}", addr_, token_); }

void AppServer::background(std::function<void()> work) {
  std::lock_guard lock(tasksMu_);
  // Tasks that ended are waited for here, so the list stays as long as
  // the tasks that run.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // done is set as the thread's last step, after work() returned, so this join is brief and
    // can't wait for a task that itself wants tasksMu_.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([work = std::move(work), done] {
                          // work must not throw: an exception that leaves a thread's function
                          // terminates the process.
                          work();
                          done->store(true);
                        }),
                        done});
}

// Host, Origin and token must all pass. Host needs the form name:port, such as "localhost:47600";
// a bare name, a bracketed IPv6 address or a port with other characters than digits is refused.
// Checking the name stops a page that reaches this server through a foreign host name resolving to
// 127.0.0.1.
bool AppServer::authorized(const http::Request& request) const {
  auto host = request.headers.get("Host");
  if (!host) return false;
  std::size_t colon = host->rfind(':');
  if (colon == std::string_view::npos || host->find(']') != std::string_view::npos) return false;
  std::string_view name = host->substr(0, colon);
  std::string_view port = host->substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (name != "127.0.0.1" && name != "localhost") return false;
  // A page of another site may send requests here; its Origin gives it away.
  if (auto origin = request.headers.get("Origin")) {
    // Behind the hub the browser sees the hub's address, so that origin counts instead of the
    // local ones. A request without an Origin header skips this check and still needs the token.
    bool own = options_.hub() ? *origin == hubOrigin_
                              : (*origin == "http://" + addr_ || *origin == fmt::format("http://localhost:{}", port_));
    if (!own) return false;
  }
  auto presented = request.headers.get("X-KV-Token");
  if (!presented) return false;
  return sameSecret(*presented, token_);
}

std::map<std::string, std::string> AppServer::commands(const std::string& side) {
  std::lock_guard lock(mu_);
  auto it = sides_.find(side);
  if (it == sides_.end()) return {};
  return commandsLocked(it->second);
}

std::map<std::string, std::string> AppServer::commandsLocked(const AppSide& side) const {
  CommandFacts facts{.key = side.token,
                     .port = side.port,
                     .english = isEnglish(),
                     .hubURL = options_.hub() ? hubURL_ : std::string(),
                     .hubSID = options_.hubSID,
                     .downloadURL = cfg_.downloadURL,
                     .beam = env_.loaderCommand ? env_.loaderCommand(side.token, side.port)
                                               : loaderCommand(side.token, side.port)};
  return agentCommands(facts);
}

// Port and language are added only where they differ from the defaults: port 5000 with English
// gives the key followed by " --port 5000 --lang en", port 0 or the default adds nothing. The
// loader command is taken as it comes, without these arguments.
std::map<std::string, std::string> agentCommands(const CommandFacts& facts) {
  std::string args = prettyKey(facts.key);
  if (facts.port != kDefaultAgentPort && facts.port != 0) args += fmt::format(" --port {}", facts.port);
  if (facts.english) args += " --lang en";
  std::map<std::string, std::string> cmds;
  cmds["beam"] = facts.beam;
  cmds["linux"] = "sudo sh kovanta.sh agent " + args;
  cmds["windows"] = ".\\kovanta.exe agent " + args;
  if (!facts.hubURL.empty()) {
    const std::string dl = facts.hubURL + "/dl";
    const std::string session = facts.hubURL + "/h/" + facts.hubSID;
    // curl is tried first and wget only if it fails; the parentheses make the sudo part depend on
    // whichever download succeeded.
    cmds["hubLinux"] = fmt::format(
        "(curl -fsSL {0}/kovanta.sh -o /tmp/kovanta.sh || wget -qO /tmp/kovanta.sh {0}/kovanta.sh) && sudo sh "
        "/tmp/kovanta.sh agent {1} --hub {2}",
        dl, args, session);
    // Older Windows PowerShell may not offer TLS 1.2 by itself, so it is switched on before the
    // download.
    cmds["hubWindows"] = fmt::format(
        "[Net.ServicePointManager]::SecurityProtocol='Tls12'; iwr {}/kovanta.exe -UseBasicParsing -OutFile "
        "\"$env:TEMP\\kovanta.exe\"; & \"$env:TEMP\\kovanta.exe\" agent {} --hub {}",
        dl, args, session);
  }
  if (!facts.downloadURL.empty()) {
    const std::string base = withoutTrailingSlashes(facts.downloadURL);
    cmds["linuxUrl"] =
        fmt::format("curl -fsSL {}/kovanta.sh -o /tmp/kovanta.sh && sudo sh /tmp/kovanta.sh agent {}", base, args);
    cmds["windowsUrl"] = fmt::format(
        "iwr {}/kovanta.exe -OutFile \"$env:TEMP\\kovanta.exe\"; & \"$env:TEMP\\kovanta.exe\" agent {}", base, args);
  }
  return cmds;
}

std::string AppServer::snapshot() {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

// Writes the JSON by hand in a fixed order, src before dst. The caller's lock covers the whole
// text, so the page never gets one side from before a change and the other from after it.
std::string AppServer::snapshotLocked() {
  std::string out = "{\"version\":";
  json::writeString(out, kVersion);
  out += ",\"sides\":{";
  bool firstSide = true;
  for (const char* name : {"src", "dst"}) {
    const AppSide& side = sides_.at(name);
    json::writeFieldKey(out, name, firstSide);
    firstSide = false;
    out += "{\"kind\":";
    json::writeString(out, side.kind);
    out += ",\"method\":";
    json::writeString(out, side.method);
    out += ",\"host\":";
    json::writeString(out, side.host);
    out += ",\"port\":";
    json::writeValue(out, side.port);
    out += ",\"token\":";
    json::writeString(out, side.token);
    out += ",\"ssh\":";
    json::writeString(out, side.ssh);
    out += ",\"sshKey\":";
    json::writeString(out, side.sshKey);
    out += ",\"busy\":";
    json::writeValue(out, side.busy);
    out += ",\"err\":";
    json::writeString(out, side.err);
    out += ",\"info\":";
    json::writeValue(out, side.info);
    out += ",\"cmds\":";
    json::writeValue(out, commandsLocked(side));
    out += '}';
  }
  out += "},\"settings\":";
  json::writeValue(out, cfg_);
#ifdef _WIN32
  out += ",\"os\":\"windows\"";
#else
  out += ",\"os\":\"posix\"";
#endif
  out += ",\"window\":{\"own\":";
  out += windowHandle_ != 0 ? "true" : "false";
  out += ",\"max\":";
  out += windowMax_ ? "true" : "false";
  out += "},\"hub\":";
  out += options_.hub() ? "true" : "false";
  out += ",\"job\":null,\"progress\":null}";
  return out;
}

void AppServer::notify() {
  std::lock_guard lock(mu_);
  notifyLocked();
}

void AppServer::notifyLocked() {
  for (const auto& queue : subs_) queue->put();
}

// cut() comes before reset() because sideLink() hands out shared copies: dropping this reference
// alone would leave the connection open for another holder. Open streams aren't woken here, that
// is up to the caller.
void AppServer::dropSideLocked(AppSide& side, std::string text) {
  if (side.link) side.link->cut();
  side.link.reset();
  side.info.reset();
  side.err = std::move(text);
}

void AppServer::shutdown() {
  {
    std::lock_guard lock(mu_);
    // Makes repeated calls harmless, such as the destructor's after an idle shutdown.
    if (quit_) return;
    quit_ = true;
    for (auto& [name, side] : sides_) {
      if (side.link) side.link->cut();
    }
    for (const auto& queue : subs_) queue->end();
  }
  // quit_ was changed under mu_, so a waiter can't miss it; notifying after the unlock spares the
  // woken thread a wait for the mutex.
  quitSignal_.notify_all();
}

bool AppServer::quitting() {
  std::lock_guard lock(mu_);
  return quit_;
}

bool AppServer::waitQuit(AppDuration span) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups and returns at once if the quit came before the wait.
  // On a timeout the result is quit_ as it stands then.
  return quitSignal_.wait_for(lock, span, [&] { return quit_; });
}

bool AppServer::idleCheck() {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    IdleFacts facts{.hub = options_.hub(),
                    .noOpen = options_.noOpen,
                    .seen = seen_,
                    .clients = clients_,
                    .jobExists = jobExistsLocked(),
                    .jobRunning = jobRunningLocked(),
                    .started = started_,
                    .idleSince = idle_};
    due = idleShutdownDue(facts, env_.clock->now());
  }
  // Called outside the block above because shutdown() locks mu_ itself, and a std::mutex can't be
  // locked twice by one thread.
  if (due) shutdown();
  return due;
}

// The returned copy keeps the link object alive even if the side is dropped meanwhile; an unknown
// side or one without a connection gives null.
std::shared_ptr<SideLink> AppServer::sideLink(const std::string& side) {
  std::lock_guard lock(mu_);
  auto it = sides_.find(side);
  return it == sides_.end() ? nullptr : it->second.link;
}

int AppServer::clients() {
  std::lock_guard lock(mu_);
  return clients_;
}

}  // namespace kv
