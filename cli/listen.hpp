// The commands listen and agent on the command line: options, the banner
// with the connection code, the event lines and the live progress line of a
// listening peer (net/listen), until Ctrl+C or, with --once, the end of the
// first session that says goodbye.
#pragma once

#include <string>
#include <vector>

#include "net/listen.hpp"

namespace kv {

class InterruptWatch;
class UI;

// Starts the server, prints the banner and serves until stopped; the exit code.
int runListener(UI& ui, bool openFirewall, ListenCfg cfg);
// Serves with the live progress line until a signal or the server's own end; 0.
int serveListener(UI& ui, Server& server);
// The same with signals already delivered to the given watch.
int serveListener(UI& ui, Server& server, InterruptWatch& interrupts);

int cmdListen(UI& ui, const std::vector<std::string>& args);
int cmdAgent(UI& ui, const std::vector<std::string>& args);

// The listener's output on the terminal UI.
class UIListenOutput final : public ListenOutput {
 public:
  explicit UIListenOutput(UI& ui) : ui_(ui) {}
  void line(std::string_view text) override;
  void endLive() override;

 private:
  UI& ui_;
};

}  // namespace kv
