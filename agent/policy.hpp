// The access policy that confines an agent to a shared folder (the jail) and
// to the directions it may serve. Containment is judged after resolving
// symbolic links, also for paths that do not exist yet. The jail is held
// open from the start, and a requested path is opened beneath that hold
// (hold()), so that a link or a rename after the check cannot lead the work
// that follows out of it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/path.hpp"
#include "sys/held.hpp"

namespace kv {

// A requested path, resolved and held open.
struct HeldRequest {
  std::string path;  // absolute and cleaned, as resolve() gives it: for messages and replies
  HeldLookup held;   // the path itself, or its deepest existing folder and the names missing below
  [[nodiscard]] bool exists() const { return held.missing.empty(); }
};

class Policy {
 public:
  // No jail, both directions allowed.
  Policy() = default;
  [[nodiscard]] static Result<Policy> create(std::string_view jail, bool allowSend, bool allowRecv);

  // Turns a requested path into an absolute, cleaned path within the jail.
  [[nodiscard]] Result<std::string> resolve(std::string_view path) const;
  // resolve(), then opens what exists of the path: with a jail beneath the
  // held jail, links inside it followed by hand and refused where they lead
  // out (with the same text as resolve()); without one as given. With
  // MissingFolders::Create the missing folders are made on the same way.
  [[nodiscard]] Result<HeldRequest> hold(std::string_view path, MissingFolders missing) const;
  // Whether the entry `name` of `folder` (a path resolve() gave) is a
  // folder, a link counting by its target only while the way there stays
  // within the jail: under a jail a link that leads out is never a folder,
  // so that whether something exists outside cannot be learned from it.
  [[nodiscard]] bool entryIsFolder(const std::string& folder, std::string_view name) const;

  [[nodiscard]] const std::string& jail() const { return jail_; }
  [[nodiscard]] const std::string& jailReal() const { return jailReal_; }
  [[nodiscard]] bool allowSend() const { return allowSend_; }
  [[nodiscard]] bool allowRecv() const { return allowRecv_; }

 private:
  [[nodiscard]] Error outsideJail(const std::string& path) const;
  // hold() for a path that resolve() gave already.
  [[nodiscard]] Result<HeldRequest> holdResolved(std::string path, MissingFolders missing) const;

  std::string jail_;
  std::string jailReal_;
  std::shared_ptr<const Held> jailHeld_;  // shared by the copies of one policy; used by any thread
  bool allowSend_ = true;
  bool allowRecv_ = true;
};

[[nodiscard]] inline Result<Policy> newPolicy(std::string_view jail, bool allowSend, bool allowRecv) {
  return Policy::create(jail, allowSend, allowRecv);
}

}  // namespace kv
