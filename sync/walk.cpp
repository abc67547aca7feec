#include "sync/walk.hpp"

#include <algorithm>
#include <cerrno>

#include "core/lang.hpp"
#include "sync/names.hpp"
#include "sys/errors.hpp"

namespace kv {

void NameList::add(std::string_view name) {
  spans_.emplace_back(bytes_.size(), name.size());
  bytes_.append(name);
  bytes_.push_back('\0');
}

void NameList::sort() {
  const char* base = bytes_.data();
  std::sort(spans_.begin(), spans_.end(), [base](const auto& a, const auto& b) {
    return std::string_view(base + a.first, a.second) < std::string_view(base + b.first, b.second);
  });
}

DirMeta metaOf(const FileInfo& info, bool withOwnerAndMode) {
  DirMeta meta;
  meta.mtime = info.mtime;
  if (withOwnerAndMode) {
    meta.mode = info.mode;
    meta.uid = info.uid;
    meta.gid = info.gid;
  }
  return meta;
}

Result<FileInfo> examinePath(const std::string& path) { return localWalkSystem().examinePath(path); }

namespace {

const LocalText kChangedSinceListing{"seit der Auflistung verändert", "changed since it was listed"};

// Digests read this much at a time, into one buffer per thread.
constexpr std::size_t kHashBlock = 512 * 1024;

}  // namespace

Error changedSinceListing() { return Error::localized(kChangedSinceListing); }

bool isChangedSinceListing(const Error& err) { return err.is(kChangedSinceListing); }

std::string hashSource(SourceFile& file, DigestKind kind) {
  thread_local std::unique_ptr<char[]> buffer(new char[kHashBlock]);
  ContentHash hash(kind);
  while (true) {
    auto got = file.read(std::span<char>(buffer.get(), kHashBlock));
    if (!got) return {};
    if (*got == 0) break;
    hash.update(std::string_view(buffer.get(), *got));
  }
  return hash.digest();
}

Result<std::unique_ptr<SourceFile>> WalkFolder::openFile(const char* name) {
  return fail(sysError(ENOSYS, "open", name));
}

Result<std::unique_ptr<SourceFile>> WalkFolder::openFileBelow(std::string_view rel) {
  return fail(sysError(ENOSYS, "open", std::string(rel)));
}

namespace {

// How notes name the root folder, in both languages.
constexpr std::string_view kRootLabel = "(Quellordner)";

// A subfolder listed but not yet visited.
struct PendingFolder {
  std::string name;  // local name
  std::string wire;
  DirMeta meta;
};

// A listed folder whose subfolders are being visited, with the length of
// the walker's current path texts while inside it.
struct Frame {
  std::unique_ptr<WalkFolder> folder;
  std::vector<PendingFolder> children;
  std::size_t next = 0;
  std::size_t depth = 0;
  std::size_t relLength = 0;
};

class Walker {
 public:
  Walker(PathSystem system, const Filter& filter, const WalkOptions& options, SenderStats& counters,
         const WalkNoteFn& note, const WalkFolderFn& onFolder)
      : filter_(filter),
        options_(options),
        counters_(counters),
        note_(note),
        onFolder_(onFolder),
        markLinkFolders_(system == PathSystem::Windows) {}

  // Walks below `root` (null when it could not be opened, with the reason
  // in `openError`), whose own information is `rootInfo`.
  Status run(std::unique_ptr<WalkFolder> root, const Error* openError, const FileInfo& rootInfo) {
    std::vector<PendingFolder> children;
    KV_TRY(listFolder(root.get(), openError, metaOf(rootInfo, options_.ownerAndMode), children));
    std::vector<Frame> frames;
    if (root && !children.empty()) pushFrame(frames, std::move(root), std::move(children));

    while (!frames.empty()) {
      Frame& top = frames.back();
      if (top.next == top.children.size()) {
        frames.pop_back();
        continue;
      }
      PendingFolder child = std::move(top.children[top.next++]);
      wire_.resize(top.depth);
      rel_.resize(top.relLength);
      if (!rel_.empty()) rel_ += '/';
      rel_ += child.name;
      wire_.push_back(std::move(child.wire));

      auto sub = top.folder->openChild(child.name.c_str());
      // A folder whose last subfolder is taken is needed no more: a chain
      // thousands of folders deep then holds one descriptor, not thousands.
      if (top.next == top.children.size()) frames.pop_back();
      std::vector<PendingFolder> grandChildren;
      KV_TRY(listFolder(sub ? sub->get() : nullptr, sub ? nullptr : &sub.error(), child.meta, grandChildren));
      if (sub && !grandChildren.empty()) pushFrame(frames, std::move(*sub), std::move(grandChildren));
    }
    return {};
  }

 private:
  void pushFrame(std::vector<Frame>& frames, std::unique_ptr<WalkFolder> folder,
                 std::vector<PendingFolder> children) {
    frames.push_back(Frame{std::move(folder), std::move(children), 0, wire_.size(), rel_.size()});
  }

  void note(LogLevel level, std::string text) {
    if (note_) note_(level, std::move(text));
  }

  // The slot for the next entry of the listing, reusing the strings of an
  // earlier folder where there are any.
  Entry& slot(std::size_t index) {
    if (index == listing_.entries.size()) listing_.entries.emplace_back();
    if (index == listing_.rels.size()) listing_.rels.emplace_back();
    Entry& e = listing_.entries[index];
    e.size = e.mtime = 0;
    e.mode = e.uid = e.gid = 0;
    e.target.clear();
    e.linkDir = false;
    e.hash.clear();
    return e;
  }

  void setWireName(Entry& e, std::string_view name, const std::string& rel) {
    if (options_.targetWindows) {
      e.name = uniqueWinName(name, used_);
      if (e.name != name) {
        ++counters_.renamed;
        note(LogLevel::Info, trf("Für Windows umbenannt: {} -> {}", "Renamed for Windows: {} -> {}", rel, e.name));
      }
    } else if (!name.empty() && name.front() != '\0' && validUtf8(name)) {
      e.name.assign(name);
    } else {
      e.name = toWire(name);
    }
  }

  void classify(Entry& e, WalkFolder& folder, const char* name, const FileInfo& info, const std::string& rel,
                std::vector<PendingFolder>& children) {
    e.mtime = info.mtime;
    if (options_.ownerAndMode) {
      e.mode = info.mode;
      e.uid = info.uid;
      e.gid = info.gid;
    }
    switch (info.type) {
      case FileType::Link: {
        e.kind = EntryKind::Skipped;
        if (options_.systemsDiffer) {
          ++counters_.linksSkipped;
          note(LogLevel::Warning,
               std::string(tr("Symbolischer Link übersprungen (zwischen Linux und Windows nicht übertragbar): ",
                              "Symbolic link skipped (not transferable between Linux and Windows): ")) +
                   rel);
          return;
        }
        if (auto read = folder.readLink(name, linkTarget_); !read) {
          ++counters_.unreadable;
          note(LogLevel::Error,
               trf("Link nicht lesbar: {} ({})", "Link not readable: {} ({})", rel, errText(read.error())));
          return;
        }
        e.kind = EntryKind::Link;
        e.target = toWire(linkTarget_);
        if (markLinkFolders_) {
          auto target = folder.examine(name, FollowLinks::Yes);
          e.linkDir = target && target->type == FileType::Folder;
        }
        return;
      }
      case FileType::Irregular: {
        // Reparse points other than links: a placeholder that resolves to a
        // plain file is copied as that file; junctions and mount points are
        // not entered, since they may lead anywhere, even into a loop.
        auto target = folder.examine(name, FollowLinks::Yes);
        if (target && target->type == FileType::File) {
          e.kind = EntryKind::File;
          e.size = target->size;
          e.mtime = target->mtime;
          return;
        }
        e.kind = EntryKind::Skipped;
        ++counters_.junctions;
        note(LogLevel::Warning, std::string(tr("Verknüpfung (Junction/Einhängepunkt) übersprungen: ",
                                               "Junction or mount point skipped: ")) +
                                    rel);
        return;
      }
      case FileType::Special:
        e.kind = EntryKind::Skipped;
        ++counters_.specials;
        note(LogLevel::Info, std::string(tr("Spezialdatei übersprungen (Gerät/Socket/Pipe): ",
                                            "Special file skipped (device/socket/pipe): ")) +
                                 rel);
        return;
      case FileType::Folder:
        e.kind = EntryKind::Dir;
        children.push_back(PendingFolder{std::string(name), e.name, metaOf(info, options_.ownerAndMode)});
        return;
      case FileType::File:
        e.kind = EntryKind::File;
        e.size = info.size;
        return;
    }
  }

  // Lists the current folder (rel_, wire_) and hands the listing to
  // the callback. `folder` is null when it could not be opened, with the
  // reason in `openError`. Subfolders to visit go to `children`, in order.
  Status listFolder(WalkFolder* folder, const Error* openError, const DirMeta& meta,
                    std::vector<PendingFolder>& children) {
    listing_.wire.assign(wire_.begin(), wire_.end());
    listing_.rel = rel_;
    listing_.meta = meta;
    listing_.err.clear();
    names_.clear();
    Status read = folder ? folder->readNames(names_) : Status(fail(*openError));
    if (!read) {
      listing_.err = errText(read.error());
      ++counters_.unreadable;
      note(LogLevel::Error, trf("Ordner nicht lesbar: {} ({})", "Folder not readable: {} ({})",
                                rel_.empty() ? std::string_view(kRootLabel) : std::string_view(rel_), listing_.err));
    }
    names_.sort();
    if (options_.targetWindows) used_.clear();

    std::size_t count = 0;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const std::string_view name = names_[i];
      const char* cName = names_.cString(i);
      Entry& e = slot(count);
      std::string& rel = listing_.rels[count];
      rel.assign(rel_);
      if (!rel.empty()) rel += '/';
      rel += name;
      if (filter_.excluded(name, rel)) {
        ++counters_.excluded;
        continue;
      }
      setWireName(e, name, rel);
      ++count;

      auto info = folder->examine(cName, FollowLinks::No);
      if (!info) {
        ++counters_.unreadable;
        note(LogLevel::Error, trf("Nicht lesbar: {} ({})", "Not readable: {} ({})", rel, errText(info.error())));
        e.kind = EntryKind::Skipped;
        continue;
      }
      classify(e, *folder, cName, *info, rel, children);
      if (options_.digests && e.kind == EntryKind::File) {
        // Through this folder, whatever happens to the path text meanwhile.
        auto file = folder->openFile(cName);
        e.hash = file ? hashSource(**file, options_.digestKind) : std::string();
      }
    }
    listing_.entries.resize(count);
    listing_.rels.resize(count);
    ++counters_.dirs;
    return onFolder_(listing_);
  }

  const Filter& filter_;
  const WalkOptions& options_;
  SenderStats& counters_;
  const WalkNoteFn& note_;
  const WalkFolderFn& onFolder_;
  const bool markLinkFolders_;

  // The folder being listed.
  std::string rel_;
  std::vector<std::string> wire_;
  // Reused from folder to folder.
  DirListing listing_;
  NameList names_;
  UsedNames used_;
  std::string linkTarget_;
};

}  // namespace

Status walkTree(WalkSystem& system, const std::string& root, const Filter& filter, const WalkOptions& options,
                SenderStats& counters, const WalkNoteFn& note, const WalkFolderFn& onFolder) {
  FileInfo rootInfo = KV_TRY(system.examinePath(root));
  Walker walker(system.system(), filter, options, counters, note, onFolder);
  auto opened = system.openRoot(root);
  if (!opened) return walker.run(nullptr, &opened.error(), rootInfo);
  return walker.run(std::move(*opened), nullptr, rootInfo);
}

Status walkTree(Held root, const Filter& filter, const WalkOptions& options, SenderStats& counters,
                const WalkNoteFn& note, const WalkFolderFn& onFolder) {
  FileInfo rootInfo = KV_TRY(examineHeld(root));
  Walker walker(localWalkSystem().system(), filter, options, counters, note, onFolder);
  auto opened = adoptSourceFolder(std::move(root));
  if (!opened) return walker.run(nullptr, &opened.error(), rootInfo);
  return walker.run(std::move(*opened), nullptr, rootInfo);
}

Status walkTree(const std::string& root, const Filter& filter, const WalkOptions& options, SenderStats& counters,
                const WalkNoteFn& note, const WalkFolderFn& onFolder) {
  // The root is the operator's own path: a link there leads where it is meant to.
  auto held = holdPath(root);
  if (held) return walkTree(std::move(*held), filter, options, counters, note, onFolder);
  // A root that exists but cannot be opened still yields its one listing.
  FileInfo rootInfo = KV_TRY(examinePath(root));
  Walker walker(localWalkSystem().system(), filter, options, counters, note, onFolder);
  return walker.run(nullptr, &held.error(), rootInfo);
}

}  // namespace kv
