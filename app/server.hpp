// The app: an HTTP server on 127.0.0.1 with one page, a JSON API behind
// an access token and an event stream that pushes the whole state to the
// page, holding the two sides and their agents. In hub mode the hub
// started it for one visitor and proxies to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/connect.hpp"
#include "app/events.hpp"
#include "app/sides.hpp"
#include "cli/commands.hpp"
#include "net/http.hpp"
#include "net/socket.hpp"

namespace kv {

struct AppOptions {
  int port = 0;
  bool noOpen = false;
  bool browser = false;
  std::string hubURL{};
  std::string hubSID{};
  [[nodiscard]] bool hub() const { return !hubURL.empty() && !hubSID.empty(); }
};

// What a test replaces.
struct AppEnvironment {
  const AppClock* clock = &systemAppClock();
  // The settings file; "" = none. Unset: the user's configuration folder.
  std::optional<std::string> configPath;
  // The loader command of a side, from its pairing key and port; unset: the real one.
  std::function<std::string(const std::string& key, int port)> loaderCommand{};
  // How a side is connected: the agent program to push, the retries after a beam.
  AttemptOptions attempt{};
};

// What a side's agent start commands are made of.
struct CommandFacts {
  std::string key;  // the side's pairing key
  int port = 0;     // the side's port; 0 counts as the default
  bool english = false;
  std::string hubURL{};  // hub mode: without trailing slash; "" otherwise
  std::string hubSID{};
  std::string downloadURL{};  // "" = none
  std::string beam{};         // the loader command
};
// The commands a side offers, by key: beam, linux, windows, in hub mode
// hubLinux and hubWindows, with a download address linuxUrl and windowsUrl.
[[nodiscard]] std::map<std::string, std::string> agentCommands(const CommandFacts& facts);

// The exact body of every refused API call.
inline constexpr std::string_view kRefusalBody = R"({"ok":false,"error":"nicht erlaubt"})";
inline constexpr std::size_t kApiBodyLimit = 1 << 20;

// A reply of one API operation: its data as JSON text ("" = null), or an error.
using ApiResult = Result<std::string>;

class AppServer {
 public:
  // newAppServer: token, sides with fresh keys, settings (and with them
  // the language) from the file, hub mode's adjustments. Nothing listens yet.
  static std::unique_ptr<AppServer> create(AppOptions options, AppEnvironment env = {});
  ~AppServer();  // stops serving, ends every side's connection and task
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Listens on 127.0.0.1 at the option's port and serves in the background.
  [[nodiscard]] Status start();
  [[nodiscard]] std::string addr() const { return addr_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  // The page's address, token after the '#' so no request line carries it.
  [[nodiscard]] std::string url() const;

  // The state as the page sees it, compact JSON.
  [[nodiscard]] std::string snapshot();
  // The agent start commands of a side (`side` is "src" or "dst").
  [[nodiscard]] std::map<std::string, std::string> commands(const std::string& side);

  // Runs one API operation on a body; the reply data as JSON, or an error.
  [[nodiscard]] ApiResult operation(std::string_view name, std::string_view body);
  // Whether a request may reach the API: Host, Origin and token.
  [[nodiscard]] bool authorized(const http::Request& request) const;

  // Ends the app once: every side's connection, then the quit signal.
  void shutdown();
  [[nodiscard]] bool quitting();
  // Waits for the quit signal up to the given time; true once it came.
  [[nodiscard]] bool waitQuit(AppDuration span);
  // Applies the idle rule now; true when it ended the app.
  bool idleCheck();
  // Wakes every open stream, never waiting for one.
  void notify();

  // For tests: the number of open event streams; a side's connection.
  [[nodiscard]] int clients();
  [[nodiscard]] std::shared_ptr<SideLink> sideLink(const std::string& side);

 private:
  AppServer(AppOptions options, AppEnvironment env);
  [[nodiscard]] http::Routes routes();
  void serveApi(std::string_view name, const http::Request& request, http::Response& response);
  void serveEvents(const http::Request& request, http::Response& response);
  void notifyLocked();                        // REQUIRES: mu_
  void dropSideLocked(AppSide& side, std::string text);  // REQUIRES: mu_
  [[nodiscard]] std::string snapshotLocked();  // REQUIRES: mu_
  [[nodiscard]] std::map<std::string, std::string> commandsLocked(const AppSide& side) const;  // REQUIRES: mu_
  [[nodiscard]] bool jobRunningLocked() const { return false; }  // jobs come with their own work
  [[nodiscard]] bool jobExistsLocked() const { return false; }
  // Runs work on a thread that the server waits for at its end.
  void background(std::function<void()> work);

  // The operations.
  ApiResult opConnect(std::string_view body);
  ApiResult opDisconnect(std::string_view body);
  ApiResult opSettings(std::string_view body);
  ApiResult opWindow(std::string_view body);
  ApiResult opHost(std::string_view body);
  template <class Request>
  ApiResult withRemote(const std::string& side, Request&& request);

  const AppOptions options_;
  const AppEnvironment env_;
  const std::string token_;
  std::string addr_;
  int port_ = 0;
  std::string hubURL_;
  std::string hubOrigin_;

  std::mutex mu_;
  std::map<std::string, AppSide> sides_;  // GUARDED_BY(mu_)
  AppConfig cfg_;                         // GUARDED_BY(mu_)
  std::string cfgPath_;                   // GUARDED_BY(mu_)
  std::set<std::shared_ptr<StreamQueue>> subs_;  // GUARDED_BY(mu_)
  int clients_ = 0;                       // GUARDED_BY(mu_)
  bool seen_ = false;                     // GUARDED_BY(mu_)
  AppTime started_;
  AppTime idle_;                          // GUARDED_BY(mu_)
  bool quit_ = false;                     // GUARDED_BY(mu_)
  std::condition_variable quitSignal_;
  std::uint64_t windowHandle_ = 0;        // GUARDED_BY(mu_)
  bool windowMax_ = false;                // GUARDED_BY(mu_)

  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::list<Task> tasks_;  // GUARDED_BY(tasksMu_)
};

// The app command for the program's command table.
[[nodiscard]] std::vector<Command> appCommands();
// The app command itself: parses the options, serves until quit or idle.
int runApp(const std::vector<std::string>& args, AppEnvironment env = {});

}  // namespace kv
