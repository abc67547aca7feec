#include "app/sides.hpp"

#include <utility>


namespace kv {

SideLink::SideLink(Remote remote) : remote_(std::move(remote)), peer_(remote_.peer()) {
  // The Remote is closed only by the destructor, so its channel stays for
  // cut() from other threads until then.
  if (remote_.connected()) channel_ = &remote_.channel();
}

SideLink::~SideLink() {
  remote_.close();
}

void SideLink::cut() {
  if (channel_) channel_->close();
}

}  // namespace kv
