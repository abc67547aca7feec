#pragma once
// Text of a socket address as the messages show it, shared by the Linux and
// the Windows socket layers. Internal to net/: callers outside see addresses
// only as the text of a Connection.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <string>

namespace kv {

// The address without its port; an IPv6 zone follows a '%' as the interface
// name where the system can tell it, else as its number.
std::string addressText(const sockaddr* sa);
int portOf(const sockaddr* sa);

}  // namespace kv
