// The HTTP face of the app: its routes, the `api` wrapper around every
// operation, the operations, the event stream, and the app command.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/server.hpp"
#include "cli/flags.hpp"
#include "cli/ui.hpp"
#include "core/lang.hpp"
#include "net/key.hpp"
#include "sys/stream.hpp"

namespace kv {

// Serves the app's page and its JSON operations over HTTP and runs the process around them. A call
// passes serveApi, which checks and wraps it, then operation, which picks the handler by name;
// handlers that talk to a side go through withRemote. The state of the sides, the settings and the
// streams is shared under mu_, and slow work such as connecting or asking a peer runs with that
// lock released. Handlers that change visible state call notifyLocked, and the event streams
// answer with a fresh snapshot. runApp starts the server, waits for the quit and tears down in a
// fixed order.
extern const char kAppPage[];
extern const std::size_t kAppPageSize;
// Carries the hashes of the inline style and script in kAppPage, so the two have to change
// together: a browser refuses an inline block whose hash does not match.
extern const char kAppPagePolicy[];
extern const char kLogoPng[];
// Handed on with the pointer because a PNG contains zero bytes, at which a plain C string would
// end.
extern const std::size_t kLogoPngSize;

namespace {

std::string invalidRequest() { return "ungültige Anfrage"; }

std::string notYet() {
  return std::string(tr("Das ist in dieser Version noch nicht verfügbar.", "This is not available in this version yet."));
}

// Also decoded for disconnect and probe, which read nothing but `side`.
struct ConnectReq {
  std::string side, kind, method, host, ssh, sshKey;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("side", &ConnectReq::side), field("kind", &ConnectReq::kind),
                      field("method", &ConnectReq::method), field("host", &ConnectReq::host),
                      field("ssh", &ConnectReq::ssh), field("sshKey", &ConnectReq::sshKey)};
  }
};

struct ListOp {
  std::string side, path;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("side", &ListOp::side), json::field("path", &ListOp::path)};
  }
};

struct DBListOp {
  std::string side;
  DBCreds creds;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("side", &DBListOp::side), json::field("creds", &DBListOp::creds)};
  }
};

struct HostOp {
  std::uint64_t hwnd = 0;
  // Empty leaves the known window state as it is, which a plain bool could not tell from false.
  std::optional<bool> max;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("hwnd", &HostOp::hwnd), json::field("max", &HostOp::max)};
  }
};

struct WindowOp {
  std::string op;
  static constexpr auto jsonFields() { return std::tuple{json::field("op", &WindowOp::op)}; }
};

// The page writes these; keys match without regard to case. An empty body
// is no record.
template <class T>
Result<T> decodeApi(std::string_view body) {
  T record;
  if (body.empty() || !json::decodeIntoAnyCase(body, record)) return fail(Error::plain(invalidRequest()));
  return record;
}

template <class T>
std::string asJson(const T& value) {
  std::string out;
  json::writeValue(out, value);
  return out;
}

// Cuts from both ends only: "  a b \n" has its first kept character at 2 and its last at 4, so
// substr(2, 3) gives "a b". Text made up of `cut` alone has no first kept character and comes back
// empty.
std::string trimmed(std::string_view text, std::string_view cut = " \t\r\n") {
  std::size_t begin = text.find_first_not_of(cut);
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(cut);
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

// The handlers for the events and the operations capture `this`, so the server has to outlive the
// routes it returns.
http::Routes AppServer::routes() {
  http::Routes routes;
  routes.exact("/", [](const http::Request&, http::Response& response) {
    auto& h = response.headers();
    h.set("Content-Type", "text/html; charset=utf-8");
    // no-transform matters here because an intermediary that rewrote the inline script or style
    // would break the hashes in the policy below.
    h.set("Cache-Control", "no-store, no-transform");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
    // Only the page's own inline style and script, by hash: markup that
    // slipped in from a hostile server's names can neither run nor restyle.
    h.set("Content-Security-Policy", kAppPagePolicy);
    (void)response.send(200, std::string_view(kAppPage, kAppPageSize));
  });
  for (const char* path : {"/logo.png", "/favicon.ico"}) {
    routes.exact(path, [](const http::Request&, http::Response& response) {
      response.headers().set("Content-Type", "image/png");
      // The image may be kept for a day (86400 s = 24 h), unlike the page itself, which is fetched
      // anew each time.
      response.headers().set("Cache-Control", "max-age=86400");
      (void)response.send(200, std::string_view(kLogoPng, kLogoPngSize));
    });
  }
  routes.exact("/api/events", [this](const http::Request& request, http::Response& response) {
    serveEvents(request, response);
  });
  for (const char* name : {"connect", "disconnect", "probe", "list", "dblist", "analyze", "start", "cancel", "reset",
                           "settings", "host", "window", "promo", "quit"}) {
    // `name` is captured as a bare pointer; that holds because it points to a string literal,
    // which outlives the loop and the routes.
    routes.exact(
        std::string("/api/") + name,
        [this, name](const http::Request& request, http::Response& response) { serveApi(name, request, response); },
        kApiBodyLimit);
  }
  return routes;
}

// The HTTP status speaks for admission only: 403 for a wrong method, a failed authorisation or an
// operation barred in a hub session. An admitted operation that fails still answers 200, with
// "ok":false and the error text, so the page has to look at "ok".
void AppServer::serveApi(std::string_view name, const http::Request& request, http::Response& response) {
  response.headers().set("Content-Type", "application/json; charset=utf-8");
  response.headers().set("Cache-Control", "no-store");
  // In a hub session these four are refused before their body is looked at, even for an authorised
  // caller.
  bool hubRefused =
      options_.hub() && (name == "connect" || name == "promo" || name == "host" || name == "window");
  if (request.method != "POST" || !authorized(request) || hubRefused) {
    (void)response.send(403, kRefusalBody);
    return;
  }
  ApiResult result = operation(name, request.body);
  std::string out = "{\"ok\":";
  if (result) {
    out += "true,\"data\":";
    // An operation without data returns an empty string, which would leave a hole in the JSON; the
    // answer then reads {"ok":true,"data":null}.
    out += result->empty() ? "null" : *result;
  } else {
    out += "false,\"data\":null,\"error\":";
    // Error texts can hold quotes or paths with backslashes, so they go through the JSON writer
    // and are not appended raw.
    json::writeString(out, result.error().text());
  }
  out += "}\n";
  (void)response.send(200, out);
  // After the answer went out, so that the page learns that it worked.
  if (name == "quit") shutdown();
}

// Keeps one request open and sends the whole state as a snapshot each time, never a difference.
// Changes that fall together while the stream waits therefore lose nothing: the next message shows
// their sum.
void AppServer::serveEvents(const http::Request& request, http::Response& response) {
  if (!authorized(request)) {
    (void)response.send(403);
    return;
  }
  auto queue = std::make_shared<StreamQueue>();
  {
    // The check and the registration share one lock, so two requests cannot both take the last
    // free place, and no stream joins once quit_ is set.
    std::lock_guard lock(mu_);
    if (quit_ || clients_ >= static_cast<int>(kMaxStreams)) {
      (void)response.send(503);
      return;
    }
    subs_.insert(queue);
    ++clients_;
    seen_ = true;
  }
  response.headers().set("Content-Type", "text/event-stream");
  response.headers().set("Cache-Control", "no-store");
  StreamPacer pacer;
  // A failed start skips the loop but not the end of the method, which takes the subscription and
  // the count back.
  bool ok = response.startStream(200).has_value();
  while (ok) {
    std::string message;
    bool running = false;
    {
      // Only the snapshot is built under the lock. The write comes after it is released, so a slow
      // reader does not hold up the app.
      std::lock_guard lock(mu_);
      // The blank line ends an event in the event-stream format. A raw line break inside the
      // snapshot would cut the data short, so it has to stay on one line.
      message = "data: " + snapshotLocked() + "\n\n";
      running = jobRunningLocked();
    }
    if (!response.write(message)) break;
    pacer.sent(env_.clock->now(), running);
    // Nothing may follow sooner than the minimum gap, so the stream sleeps
    // that long first; notifications meanwhile wait in the queue. One
    // wake-up a message is what 32 busy streams cost.
    if (!queue->pause(pacer.holdBack(env_.clock->now()))) break;
    StreamWake wake = StreamWake::Tick;
    // A wake-up the pacer does not want leads back to waiting, with the time to the next tick
    // worked out anew. Only a wanted snapshot or the end of the queue leaves this loop.
    do {
      wake = queue->wait(pacer.untilTick(env_.clock->now()));
    } while (wake != StreamWake::End && !pacer.wantsSnapshot(wake, env_.clock->now()));
    if (wake == StreamWake::End) break;
  }
  // The breaks above all lead here with the lock released. A return from inside the loop would
  // leave the queue in subs_ and use up a place for good.
  std::lock_guard lock(mu_);
  subs_.erase(queue);
  --clients_;
  // Marks when this stream ended, as the app's idle time is counted from here.
  idle_ = env_.clock->now();
}

// Handlers return their data as finished JSON text, or an empty string for none. A name that
// matches nothing falls through to the invalid request at the end.
ApiResult AppServer::operation(std::string_view name, std::string_view body) {
  if (name == "connect") return opConnect(body);
  if (name == "disconnect") return opDisconnect(body);
  if (name == "probe") {
    auto req = KV_TRY(decodeApi<ConnectReq>(body));
    // The return type is spelled out because the lambda returns both an error, through KV_TRY, and
    // a string.
    return withRemote(req.side, [](Remote& remote) -> ApiResult { return asJson(KV_TRY(remote.probe())); });
  }
  if (name == "list") {
    auto req = KV_TRY(decodeApi<ListOp>(body));
    return withRemote(req.side,
                      [&](Remote& remote) -> ApiResult { return asJson(KV_TRY(remote.list(req.path))); });
  }
  if (name == "dblist") {
    auto req = KV_TRY(decodeApi<DBListOp>(body));
    return withRemote(req.side,
                      [&](Remote& remote) -> ApiResult { return asJson(KV_TRY(remote.dbList(req.creds))); });
  }
  if (name == "analyze" || name == "start") {
    if (body.empty()) return fail(Error::plain(invalidRequest()));
    return fail(Error::plain(notYet()));
  }
  if (name == "cancel" || name == "reset") return std::string();  // no job exists yet
  if (name == "settings") return opSettings(body);
  if (name == "host") return opHost(body);
  if (name == "window") return opWindow(body);
  if (name == "promo") return fail(Error::plain(notYet()));
  // quit answers first; serveApi then ends the app.
  if (name == "quit") return std::string();
  return fail(Error::plain(invalidRequest()));
}

// Runs a request on a connected side in three steps: copy the link and its mutex under mu_, run
// the request under the side's own mutex only, then take mu_ again if the connection was lost.
// Requests to one side queue up behind each other, while other sides and the event streams carry
// on.
template <class Request>
ApiResult AppServer::withRemote(const std::string& name, Request&& request) {
  std::shared_ptr<SideLink> link;
  std::shared_ptr<std::mutex> op;
  {
    std::lock_guard lock(mu_);
    auto it = sides_.find(name);
    if (it == sides_.end() || !it->second.link)
      return fail(Error::localized(kSideNotConnected));
    if (jobRunningLocked()) return fail(Error::localized(kSideBusy));
    // The copy keeps the link alive through the request even if the side is disconnected or
    // connected anew meanwhile.
    link = it->second.link;
    op = it->second.op;
  }
  ApiResult result = [&] {
    std::lock_guard opLock(*op);
    return request(link->remote());
  }();
  if (!result && result.error().has(ErrorKind::ConnLost)) {
    std::lock_guard lock(mu_);
    AppSide& side = sides_.at(name);
    // Another connection may have taken the side's place while the request ran. Only the link that
    // failed is dropped; without this comparison a late failure would tear down its successor.
    if (side.link == link) {
      dropSideLocked(side, Error::localized(kSideLost).text());
      notifyLocked();
    }
  }
  return result;
}

// Success here means only that the attempt has begun. Its outcome reaches the page through the
// side's state: `busy` goes back to false, with either a link or an error text set.
ApiResult AppServer::opConnect(std::string_view body) {
  auto req = KV_TRY(decodeApi<ConnectReq>(body));
  std::lock_guard lock(mu_);
  auto it = sides_.find(req.side);
  if (it == sides_.end()) return fail(Error::localized(kSideUnknown));
  AppSide& side = it->second;
  if (side.busy || jobRunningLocked()) return fail(Error::localized(kSideBusy));
  // Planned before anything is changed, so a refused request leaves an existing connection and its
  // details untouched.
  auto plan = planSide({req.kind, req.method, req.host, req.ssh, req.sshKey}, side.token);
  if (!plan) return fail(std::move(plan).error());
  dropSideLocked(side, "");
  side.kind = plan->kind;
  side.method = plan->method;
  side.host = req.host;
  side.ssh = req.ssh;
  side.sshKey = req.sshKey;
  if (plan->port != 0) side.port = plan->port;
  // Set under the same lock as the check above, so a second connect to this side is refused until
  // the background work clears it.
  side.busy = true;
  notifyLocked();
  background([this, name = req.side, plan = std::move(*plan)] {
    // SSH, a beam and its retries take seconds; the app's lock stays free meanwhile.
    auto remote = attemptSide(plan, env_.attempt);
    // Declared after `remote`, so it is released first: a connection that is not taken over is
    // closed with the app's lock already free.
    std::lock_guard lock(mu_);
    AppSide& side = sides_.at(name);
    side.busy = false;
    if (!remote) {
      side.err = remote.error().text();
    } else if (quit_) {
      // The app ended while connecting: the new connection only says goodbye.
    } else {
      // A peer elsewhere is shown by the system it reports, which replaces the kind taken from the
      // plan.
      if (plan.kind != "local") side.kind = kindFromOS(remote->peer().os);
      auto link = std::make_shared<SideLink>(std::move(*remote));
      // Read from the link, because `remote` was moved into it one line earlier.
      side.info = link->peer();
      side.link = std::move(link);
      side.err.clear();
    }
    notifyLocked();
  });
  return std::string();
}

ApiResult AppServer::opDisconnect(std::string_view body) {
  auto req = KV_TRY(decodeApi<ConnectReq>(body));
  std::lock_guard lock(mu_);
  auto it = sides_.find(req.side);
  if (it == sides_.end()) return fail(Error::localized(kSideUnknown));
  // While a job runs the side stays connected, yet the call answers with success and not as busy.
  if (jobRunningLocked()) return std::string();
  AppSide& side = it->second;
  if (side.link) {
    // The goodbye waits for a request under way on the side, outside every lock here.
    background([link = std::move(side.link), op = side.op]() mutable {
      // withRemote holds this same mutex during a request, so the link is not let go in the middle
      // of one.
      std::lock_guard opLock(*op);
      link.reset();
    });
  }
  side.link.reset();
  side.info.reset();
  side.err.clear();
  // The next connect passes this token to planSide, so the one used for the ended connection is
  // not carried over.
  side.token = genKey();
  notifyLocked();
  return std::string();
}

ApiResult AppServer::opSettings(std::string_view body) {
  AppConfig next = KV_TRY(decodeApi<AppConfig>(body));
  next.downloadURL = trimmed(next.downloadURL);
  // Anything but the two known languages becomes empty, so "fr" is stored as no choice.
  if (next.lang != "de" && next.lang != "en") next.lang.clear();
  setLang(next.lang);
  // Cleared before the check below, so in a hub session a download address is ignored and not
  // refused.
  if (options_.hub()) next.downloadURL.clear();
  if (!next.downloadURL.empty() && !downloadURLAccepted(next.downloadURL))
    return fail(Error::plain(downloadURLRefusal()));
  std::lock_guard lock(mu_);
  cfg_ = next;
  if (!cfgPath_.empty()) (void)saveAppConfig(cfgPath_, cfg_);
  notifyLocked();
  return std::string();
}

ApiResult AppServer::opHost(std::string_view body) {
  HostOp req = KV_TRY(decodeApi<HostOp>(body));
  std::lock_guard lock(mu_);
  // Zero stands for no handle sent and keeps the one already known.
  if (req.hwnd != 0) windowHandle_ = req.hwnd;
  // Subscribers are woken only by a real change: with windowMax_ true, a repeated max=true sends
  // nothing, while max=false is stored and announced.
  if (req.max && *req.max != windowMax_) {
    windowMax_ = *req.max;
    notifyLocked();
  }
  return std::string();
}

ApiResult AppServer::opWindow(std::string_view body) {
  WindowOp req = KV_TRY(decodeApi<WindowOp>(body));
  static constexpr std::string_view kOps[] = {"min", "max", "close", "drag", "top"};
  if (std::ranges::find(kOps, req.op) == std::end(kOps))
    return fail(Error::plain(std::string(tr("unbekannte Fenster-Aktion", "unknown window action"))));
  {
    std::lock_guard lock(mu_);
    if (windowHandle_ == 0)
      return fail(Error::plain(std::string(tr("Die Oberfläche läuft nicht im eigenen Fenster.",
                                              "The interface is not running in the app's own window."))));
  }
  // The own window comes with the window work.
  return fail(Error::plain(notYet()));
}

// ---- the app command ---------------------------------------------------------

namespace {

int appUsage() {
  std::fputs("Aufruf: app [--port N] [--no-open] [--browser]\n", stderr);
  return 2;
}

// The options before the first argument that is no option; what follows
// is ignored.
std::vector<std::string> leadingOptions(const std::vector<std::string>& args) {
  // With "--port 8080 --no-open x --browser" the result is "--port 8080 --no-open": 8080 is taken
  // along as the value of port, and x ends the list.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--" || !arg.starts_with('-') || arg == "-") break;
    out.push_back(arg);
    std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
    // Has to name the same options that runApp registers with a value. One missing here would have
    // its value taken for the first plain argument, and the options after it would be dropped. The
    // form "--port=8080" does not match and needs no second word.
    bool takesValue = name == "port" || name == "hub-url" || name == "hub-sid";
    if (takesValue && i + 1 < args.size()) out.push_back(args[++i]);
  }
  return out;
}

}  // namespace

// Returns 2 for wrong usage or a failed start and 0 after an orderly quit. The call blocks until
// the app is told to quit.
int runApp(const std::vector<std::string>& args, AppEnvironment env) {
  AppOptions options;
  OptionSet set("app");
  set.addInt("port", &options.port);
  set.addBool("no-open", &options.noOpen);
  set.addBool("browser", &options.browser);
  set.addText("hub-url", &options.hubURL);
  set.addText("hub-sid", &options.hubSID);
  auto parsed = parseFlags(set, leadingOptions(args));
  if (!parsed || !parsed->empty() || options.port < 0 || options.port > 65535) return appUsage();
  if (const char* fenster = std::getenv("KV_FENSTER"); fenster && std::string_view(fenster) == "browser")
    options.browser = true;

  auto app = AppServer::create(options, std::move(env));
  if (auto started = app->start(); !started) {
    fmt::print(stderr, "Die App konnte nicht gestartet werden: {}\n", started.error().text());
    return 2;
  }
  fmt::print("Kovanta läuft: {}\n", app->url());
  // Output to a pipe is buffered, so without the flush a parent process might not see the line
  // until much later.
  std::fflush(stdout);

  std::unique_ptr<TcpListener> inbox;
  std::shared_ptr<ByteStream> input;
  std::thread inputWatch;
  if (options.hub()) {
    // Port 0 lets the system pick a free one; the number it chose is read back below and announced
    // to the hub.
    auto opened = TcpListener::open("127.0.0.1", 0);
    if (!opened) {
      fmt::print(stderr, "Die Sitzung konnte nicht gestartet werden: {}\n", opened.error().text());
      return 2;
    }
    inbox = std::move(*opened);
    // The agents' way in is served once the hub's agent link exists; until
    // then callers wait in the listener's queue.
    std::string line = "{\"api\":";
    json::writeString(line, app->addr());
    line += ",\"inbox\":";
    json::writeString(line, fmt::format("127.0.0.1:{}", inbox->port()));
    line += ",\"token\":";
    json::writeString(line, app->token());
    line += "}";
    // The hub learns everything it needs from this one line, so it is printed whole and flushed at
    // once.
    fmt::print("HUB-SESSION {}\n", line);
    std::fflush(stdout);
    // The hub holds our standard input; its end means the hub is gone.
    if (auto stream = standardInput()) {
      input = std::move(*stream);
      // Holds its own share of the stream but only a reference to `app`, which is why the thread
      // has to be joined before `app` is reset.
      inputWatch = std::thread([&app, input] {
        char buf[4096];
        while (true) {
          auto n = input->readSome(buf);
          // What arrives is thrown away; only the end of the input or a failed read counts.
          if (!n || *n == 0) break;
        }
        app->shutdown();
      });
    }
  }
  while (!app->waitQuit(std::chrono::seconds(1))) app->idleCheck();
  // The app may have quit for another reason while the watcher still sits in a read, so the stream
  // is closed before the join.
  if (input) input->close();
  if (inputWatch.joinable()) inputWatch.join();
  if (inbox) inbox->close();
  // Comes after the join, since the watcher may call shutdown() on the server up to its last step.
  app.reset();
  return 0;
}

// The command takes neither the UI nor the name it was called by; runApp gets just the remaining
// arguments and its default environment.
std::vector<Command> appCommands() {
  return {{{"app"}, [](UI&, const std::string&, const std::vector<std::string>& rest) { return runApp(rest); }}};
}

}  // namespace kv
