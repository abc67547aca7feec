// The parts of the socket layer that are the same on every system.
#include "net/socket.hpp"

namespace kv {

std::string hostOfAddress(std::string_view address) {
  std::string_view host = address;
  if (address.starts_with('[')) {
    if (auto close = address.find(']'); close != std::string_view::npos) host = address.substr(1, close - 1);
  } else if (auto colon = address.rfind(':'); colon != std::string_view::npos &&
                                              address.find(':') == colon) {
    host = address.substr(0, colon);
  }
  if (host.starts_with("::ffff:") && host.find('.') != std::string_view::npos) host.remove_prefix(7);
  return std::string(host);
}

}  // namespace kv
