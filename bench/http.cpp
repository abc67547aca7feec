// The server side of bench/http.sh: a tiny route on 127.0.0.1 and a free
// port, which it prints; it runs until its standard input ends.
#include <cstdio>
#include <iostream>
#include <thread>

#include "net/http.hpp"
#include "net/socket.hpp"

int main() {
  using namespace kv;
  http::Routes routes;
  routes.exact("/tiny", [](const http::Request&, http::Response& response) {
    response.headers().add("Content-Type", "text/plain; charset=utf-8");
    (void)response.send(200, "ok\n");
  });
  http::ServerOptions options;
  options.maxConnections = 2000;
  raiseDescriptorLimit();
  auto listener = TcpListener::open("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().text().c_str());
    return 1;
  }
  http::Server server(std::move(routes), options);
  std::thread serving([&] { server.serve(**listener); });
  std::printf("%d\n", (*listener)->port());
  std::fflush(stdout);
  while (std::cin.get() != EOF) {
  }
  server.close();
  serving.join();
  return 0;
}
