/*
 * Turns a socket address into text and a port number, reading any family other than AF_INET6 as
 * IPv4, so callers must pass one of those two.
 */
#include "net/socket_addr.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace kv {

std::string addressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    std::string out = text;
    if (a6->sin6_scope_id != 0) {
      out += '%';
#ifndef _WIN32
      char name[IF_NAMESIZE] = {};
      // Fails when no interface has this index; the number is used then, giving "fe80::1%3"
      // instead of "fe80::1%eth0".
      if (::if_indextoname(a6->sin6_scope_id, name)) {
        out += name;
        return out;
      }
#endif
      out += std::to_string(a6->sin6_scope_id);
    }
    return out;
  }
  const auto* a4 = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
  return text;
}

int portOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
}

}  // namespace kv
