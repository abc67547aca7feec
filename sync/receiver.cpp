// The Receiver's preparation, its conversation loop and the plan of every
// batch: folders entered and created, files judged up to date, newer, to be
// resumed or wanted, owners mapped by name, folder metadata applied once the
// folders are left, deepest first.
#include "sync/receiver.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/lang.hpp"
#include "core/path.hpp"
#include "sync/mirror_guard.hpp"
#include "sys/errors.hpp"
#include "sys/places.hpp"
#include "sys/time_grain.hpp"

namespace kv {
namespace {

// Folders kept open besides the root; others are opened again when needed.
constexpr std::size_t kCachedFolders = 32;
// A Sender closes a batch at about 2,000 entries or 400 records, plus one
// chunk of at most 2,000 entries; anything far beyond is not a Sender's batch.
constexpr std::size_t kMaxBatchEntries = 4 * kMaxChunkEntries;
constexpr std::size_t kMaxBatchDirs = 2 * (kBatchDirLimit + 1);
constexpr const char* kRootName = "(Quellordner)";
// Target files shorter than this are sent whole rather than reused.
constexpr std::int64_t kSeedMin = 1024 * 1024;

bool isAncestor(std::string_view folder, std::string_view rel) {
  return folder.empty() || rel == folder ||
         (rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/');
}

std::pair<std::string, std::string> splitRel(const std::string& rel) {
  std::size_t cut = rel.rfind('/');
  if (cut == std::string::npos) return {std::string(), rel};
  return {rel.substr(0, cut), rel.substr(cut + 1)};
}

}  // namespace

// ---- --chown ----------------------------------------------------------------

namespace {

// The accounts a --chown text is read against.
struct ChownAccounts {
  std::function<std::optional<AccountEntry>(std::string_view)> userByName;
  std::function<std::optional<AccountEntry>(std::uint32_t)> userById;
  std::function<std::optional<AccountEntry>(std::string_view)> groupByName;
};

Result<ChownOwner> parseChownWith(std::string_view text, const ChownAccounts& accounts) {
  std::size_t cut = text.find(':');
  // "user.group" is the old spelling; a name that itself contains a dot
  // (john.doe) is taken whole when such an account exists.
  if (cut == std::string_view::npos && !accounts.userByName(text)) cut = text.find('.');
  std::string_view user = text.substr(0, cut);
  std::string_view group = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

  ChownOwner owner;
  std::optional<std::uint32_t> primaryGroup;
  if (auto number = parseAccountId(user)) {
    owner.uid = *number;
    if (auto entry = accounts.userById(*number)) primaryGroup = parseAccountId(entry->groupId);
  } else {
    auto entry = accounts.userByName(user);
    auto id = entry ? parseAccountId(entry->id) : std::nullopt;
    if (!id)
      return fail(Error::plain(trf("Benutzer \"{}\" gibt es auf dem Zielserver nicht",
                                   "User \"{}\" does not exist on the target server", user)));
    owner.uid = *id;
    primaryGroup = parseAccountId(entry->groupId);
  }
  if (group.empty()) {
    owner.gid = primaryGroup.value_or(owner.uid);
  } else if (auto number = parseAccountId(group)) {
    owner.gid = *number;
  } else {
    auto entry = accounts.groupByName(group);
    auto id = entry ? parseAccountId(entry->id) : std::nullopt;
    if (!id)
      return fail(Error::plain(trf("Gruppe \"{}\" gibt es auf dem Zielserver nicht",
                                   "Group \"{}\" does not exist on the target server", group)));
    owner.gid = *id;
  }
  return owner;
}

std::optional<AccountEntry> entryOf(const AccountEntry* entry) {
  if (!entry) return std::nullopt;
  return *entry;
}

}  // namespace

Result<ChownOwner> parseChown(std::string_view text, const AccountTable& users, const AccountTable& groups) {
  return parseChownWith(text, ChownAccounts{
                                  [&](std::string_view name) { return entryOf(users.byName(name)); },
                                  [&](std::uint32_t id) { return entryOf(users.byId(id)); },
                                  [&](std::string_view name) { return entryOf(groups.byName(name)); },
                              });
}

Result<ChownOwner> parseChown(std::string_view text, AccountLookup& accounts) {
  return parseChownWith(text, ChownAccounts{
                                  [&](std::string_view name) { return accounts.byName(AccountDb::Users, name); },
                                  [&](std::uint32_t id) { return accounts.byId(AccountDb::Users, id); },
                                  [&](std::string_view name) { return accounts.byName(AccountDb::Groups, name); },
                              });
}

// ---- construction and run ---------------------------------------------------

Receiver::Receiver(Channel& ch, ReceiverConfig config)
    : ch_(ch),
      config_(std::move(config)),
      fs_(config_.system ? *config_.system : localTargetSystem()),
      system_(fs_.system()),
      accounts_(config_.accounts),
      stackRel_(std::make_shared<const std::string>()),
      buf_(static_cast<std::size_t>(kMaxBlock)) {
  hash_.reset(config_.digest);
}

Receiver::~Receiver() {
  if (inflater_) libdeflate_free_decompressor(inflater_);
}

Status Receiver::run() {
  auto result = runConversation();
  // Descriptors are given back as soon as the conversation is over.
  folderCache_.clear();
  folderIndex_.clear();
  rootFolder_.reset();
  return result;
}

Status Receiver::runConversation() {
  auto begin = recvAs<SyncBegin>(ch_, kFrameSyncBegin);
  if (!begin) return fail(begin.error());
  KV_TRY(prepare(*begin));
  SyncReady ready{config_.root, freeBytes_, {std::string(kFeatureWithdraw)}};
  // A Sender on this same system refuses a source that the mirroring would delete.
  if (config_.opts.deleteExtras && !single_ && rootFolder_) announceMirrorRoot(ready, *rootFolder_);
  KV_TRY(ch_.sendMsg(kFrameSyncReady, ready));
  if (config_.progress) config_.progress->phase(ProgressPhase::Sync);

  auto done = loop();
  if (done) return {};
  Error err = done.error();
  abortIncoming();
  if (config_.isAgent && err.kind() != ErrorKind::ConnLost && err.kind() != ErrorKind::Remote) {
    fatalDrain(err.text());
    return fail(Error::reported(std::move(err)));
  }
  return fail(std::move(err));
}

Status Receiver::prepare(const SyncBegin& begin) {
  const RecvOpts& opts = config_.opts;
  const bool windows = system_ == PathSystem::Windows;
  single_ = begin.single;
  srcPosix_ = pathSystemOf(begin.os) == PathSystem::Posix;
  withdraw_ = hasFeature(begin.features, kFeatureWithdraw);
  applyMode_ = srcPosix_ && !windows;
  canChown_ = !windows && isAdmin();
  if (config_.isAgent && begin.haveTotals && config_.progress)
    config_.progress->totals(begin.totalFiles, begin.totalBytes);
  filter_ = KV_TRY(newFilter(begin.excludes, begin.anchored, begin.ci));

  if (!opts.chown.empty()) {
    if (windows)
      return fail(Error::plain(std::string(tr("--chown ist nur möglich, wenn das Ziel ein Linux-Server ist",
                                              "--chown is only possible when the target is a Linux server"))));
    if (!isAdmin())
      return fail(Error::plain(std::string(tr("--chown benötigt root-Rechte auf dem Zielserver",
                                              "--chown requires root privileges on the target server"))));
    chown_ = KV_TRY(parseChown(opts.chown, accounts_));
  }
  if (opts.deleteExtras && isFsRootFor(cleanPath(config_.root, system_), system_))
    return fail(Error::plain(trf(
        "Löschen am Ziel (Spiegeln) wird für das Wurzelverzeichnis {} aus Sicherheitsgründen verweigert",
        "Deleting at the target (mirroring) is refused for the root directory {} for safety reasons", config_.root)));

  auto notAFolderRoot = [&] {
    return Error::plain(trf("Ziel {} existiert bereits und ist kein Ordner",
                            "Target {} already exists and is not a folder", config_.root));
  };
  auto cannotCreate = [&](const Error& err) {
    return Error::plain(trf("Zielordner {} kann nicht angelegt werden: {}", "Target folder {} cannot be created: {}",
                            config_.root, errText(err)));
  };
  if (config_.holdRoot) {
    // Within a jail the root is reached beneath the held jail, a dry run too,
    // and never through its path text again.
    auto found = config_.holdRoot(MissingFolders::Leave);
    // A refusal (a way out of the jail) ends here; a root that cannot be
    // reached otherwise counts as missing, as a failed examination would.
    if (!found && found.error().kind() != ErrorKind::System) return fail(found.error());
    rootExisted_ = found && found->missing.empty();
    if (rootExisted_ && found->entry.kind() != HeldKind::Folder) return fail(notAFolderRoot());
    if (found) {
      if (auto space = freeBytesOf(found->entry)) freeBytes_ = *space;
    }
    if (!rootExisted_ && !opts.dryRun) {
      auto made = config_.holdRoot(MissingFolders::Create);
      if (!made && made.error().kind() != ErrorKind::System) return fail(made.error());
      if (!made) return fail(cannotCreate(made.error()));
      found = std::move(made);
    }
    if (rootExisted_ || !opts.dryRun) rootFolder_ = KV_TRY(fs_.adoptRoot(std::move(found->entry)));
  } else {
    auto info = fs_.examineRoot(config_.root);
    if (info && info->type != FileType::Folder) return fail(notAFolderRoot());
    rootExisted_ = info.has_value();
    if (!rootExisted_ && !opts.dryRun) {
      auto made = fs_.makeRoot(config_.root);
      if (!made) return fail(cannotCreate(made.error()));
    }
    if (rootExisted_ || !opts.dryRun) rootFolder_ = KV_TRY(fs_.openRoot(config_.root));
    freeBytes_ = diskFreeNearest(config_.root).freeBytes;
  }
  if (!config_.jail.empty() && rootFolder_) KV_TRY(checkJail("", *rootFolder_));
  timeTolerance_ = timeToleranceFor(begin.timeGrain);
  return {};
}

// A target file keeps the source's time as finely as the coarser of the two
// file systems does, so times less than one step of that apart are the same
// and anything more is a change, however small. Where either step is
// unknown, two seconds are allowed as always: what FAT keeps.
std::int64_t Receiver::timeToleranceFor(std::int64_t senderGrain) {
  std::int64_t ownGrain = rootFolder_ ? fs_.timeGrain(*rootFolder_) : kGrainUnknown;
  if (senderGrain <= kGrainUnknown || ownGrain <= kGrainUnknown) return kLegacyTimeTolerance;
  return std::min(std::max(senderGrain, ownGrain), kGrainFat) - 1;
}

bool Receiver::sameTime(std::int64_t a, std::int64_t b) const {
  // Two's complement cannot hold every difference: times from a hostile
  // Sender may lie at both ends of the range.
  std::int64_t gap = 0;
  if (__builtin_sub_overflow(a, b, &gap) || gap == INT64_MIN) return false;
  return std::llabs(gap) <= timeTolerance_;
}

Status Receiver::checkJail(const std::string& rel, TargetFolder& folder) {
  // The folder actually opened is judged, not a path text that a link could
  // redirect between the check and the use.
  auto real = folder.realPath();
  if (real && withinPath(*real, config_.jail, system_)) return {};
  return fail(Error::fatal(trf("Zugriff verweigert: {} liegt außerhalb des freigegebenen Ordners",
                               "Access denied: {} is outside the shared folder", localPath(rel))));
}

Status Receiver::loop() {
  while (true) {
    auto frame = KV_TRY(ch_.recv());
    switch (frame.type) {
      case kFrameBatch: {
        auto batch = KV_TRY(decode<BatchMsg>(frame.payload));
        KV_TRY(handleBatch(batch));
        break;
      }
      case kFrameError:
        return fail(remoteFromPayload(frame.payload));
      case kFrameSyncEnd: {
        auto end = KV_TRY(decode<SyncEnd>(frame.payload));
        peerNotes(end.logs);
        if (auto more = peerLimit_.summary(); more && config_.logPeer)
          config_.logPeer(logLevelOf(more->level), more->text);
        peerStats_ = end.stats;
        finishAll();
        std::vector<LogItem> logs = takeLogs();
        if (auto more = noteLimit_.summary()) {
          if (config_.logLocal) config_.logLocal(logLevelOf(more->level), more->text);
          logs.push_back(std::move(*more));
        }
        SyncDone done{stats_, std::move(logs)};
        KV_TRY(ch_.sendMsg(kFrameSyncDone, done));
        auto flushed = ch_.flush();
        if (!flushed) return fail(Error::connLost(flushed.error()));
        return {};
      }
      default:
        return fail(unexpectedFrameError(frame.type));
    }
  }
}

// ---- one batch --------------------------------------------------------------

Status Receiver::handleBatch(BatchMsg& batch) {
  const RecvOpts& opts = config_.opts;
  peerNotes(batch.logs);
  std::size_t entries = 0;
  for (const auto& dir : batch.dirs) entries += dir.entries.size();
  if (entries > kMaxBatchEntries || batch.dirs.size() > kMaxBatchDirs)
    return fail(errProto("Stapel zu groß", "batch too large"));
  KV_TRY(acceptOwners(batch));

  const bool collectNames = opts.deleteExtras && !single_;
  NeedMsg need;
  Plans plans;
  std::int64_t fileNumber = 0;
  for (const DirRec& dir : batch.dirs) {
    std::string rel;
    bool refused = false;
    for (const auto& wire : dir.path) {
      auto name = localName(wire, system_);
      if (!name) {
        logf(LogLevel::Error, trf("Ordner abgelehnt: {}", "Folder rejected: {}", name.error().text()));
        refused = true;
        break;
      }
      if (!rel.empty()) rel += '/';
      rel += *name;
      if (rel.size() > kMaxRelPath) {
        logf(LogLevel::Error, trf("Ordner abgelehnt: Pfad länger als {} Bytes",
                                  "Folder rejected: path longer than {} bytes", kMaxRelPath));
        refused = true;
        break;
      }
    }
    if (refused || belowBad(rel)) {
      failRecordFiles(dir, fileNumber);
      continue;
    }

    if (!current_ || rel != current_->rel) {
      current_.reset();
      auto entered = enterDir(rel, dir.meta);
      if (entered && !opts.dryRun) {
        // The folder must be reachable without following a link: its files go there.
        if (auto folder = openFolder(rel); !folder) {
          entered = fail(folder.error());
        } else if (auto id = (*folder)->identity()) {
          stack_.back().id = *id;
        }
      }
      if (!entered) {
        if (entered.error().kind() == ErrorKind::Fatal) return fail(entered.error());
        logf(LogLevel::Error, trf("Ordner {} kann nicht angelegt werden: {}", "Folder {} cannot be created: {}",
                                  displayRel(rel), errText(entered.error())));
        badFolder_ = rel;
        failRecordFiles(dir, fileNumber);
        continue;
      }
      current_.emplace(CurrentFolder{rel, {}, false});
    }
    // In a dry run the folder may not exist; then nothing in it does.
    std::shared_ptr<TargetFolder> folder;
    if (auto opened = openFolder(rel)) folder = *opened;
    if (!folder && !opts.dryRun) {
      badFolder_ = rel;
      failRecordFiles(dir, fileNumber);
      current_.reset();
      continue;
    }
    const std::optional<DirMeta> folderMeta = stack_.back().meta;
    // A folder this conversation created held nothing but what it put there
    // itself, so its files need no look-up: a first copy then costs no
    // failing examination per file. Creating the partial file stays
    // exclusive, so a name sent twice is still handled safely. One copy of
    // the folder's path serves all the plans and links of this record.
    const RecordFolder where{std::make_shared<const std::string>(rel), folder.get(), stack_.back().created};

    for (const Entry& entry : dir.entries) {
      const bool isFile = entry.isFile();
      const std::int64_t id = isFile ? fileNumber++ : -1;
      auto name = localName(entry.name, system_);
      if (!name) {
        logf(LogLevel::Error,
             trf("Eintrag in {} abgelehnt: {}", "Entry in {} rejected: {}", displayRel(rel), name.error().text()));
        ++stats_.failed;
        if (isFile) settle(entry.size);
        continue;
      }
      if (collectNames && !current_->tooMany) current_->keep(system_ == PathSystem::Windows ? lowerName(*name) : *name);
      if (isFile)
        account(id, entry, planFile(where, *name, entry), plans, need);
      else if (entry.kind == EntryKind::Link)
        doSymlink(where, *name, entry, folderMeta);
    }
    if (!dir.more) finishCurrent(dir);
  }

  need.logs = takeLogs();
  KV_TRY(ch_.sendMsg(kFrameNeed, need));
  if (!need.ids.empty() && !opts.dryRun) KV_TRY(receiveFiles(plans));
  finishPending();
  return {};
}

void Receiver::CurrentFolder::keep(std::string name) {
  if (names.size() < kMaxMirrorNames) {
    names.insert(std::move(name));
    return;
  }
  tooMany = true;
  names.clear();
}

// The last record of the current folder: what the Sender does not have is
// deleted there when mirroring, unless the Sender could not list it whole.
void Receiver::finishCurrent(const DirRec& dir) {
  if (config_.opts.deleteExtras && dir.err.empty() && !single_) {
    if (current_->tooMany)
      logf(LogLevel::Warning, trf("Am Ziel wird in {} nichts gelöscht: mehr als {} Einträge",
                                  "Nothing is deleted at the target in {}: more than {} entries",
                                  displayRel(current_->rel), kMaxMirrorNames));
    else
      deleteExtras(current_->rel, current_->names);
  }
  current_.reset();
}

bool Receiver::belowBad(const std::string& rel) {
  if (!badFolder_) return false;
  if (isAncestor(*badFolder_, rel)) return true;
  badFolder_.reset();
  return false;
}

void Receiver::failRecordFiles(const DirRec& dir, std::int64_t& fileNumber) {
  for (const auto& entry : dir.entries) {
    if (!entry.isFile()) continue;
    ++stats_.failed;
    settle(entry.size);
    ++fileNumber;
  }
}

// ---- owners and notes -------------------------------------------------------

Status Receiver::acceptOwners(const BatchMsg& batch) {
  // Names matter only where owners are set from them; elsewhere they are
  // checked and dropped.
  const bool needed = canChown_ && !chown_ && !config_.opts.noOwner && srcPosix_;
  auto take = [&](const std::map<std::uint32_t, std::string>& names,
                  std::unordered_map<std::uint32_t, std::uint32_t>& map, auto lookup) -> Status {
    for (const auto& [number, name] : names) {
      if (name.size() > kMaxOwnerName) return fail(errProto("Besitzername zu lang", "owner name too long"));
      if (!needed) continue;
      if (++ownerNames_ > kMaxOwnerNames) return fail(errProto("zu viele Besitzernamen", "too many owner names"));
      if (auto local = lookup(name)) map[number] = *local;
    }
    return {};
  };
  KV_TRY(take(batch.users, uidMap_, [this](const std::string& n) { return accounts_.userId(n); }));
  KV_TRY(take(batch.groups, gidMap_, [this](const std::string& n) { return accounts_.groupId(n); }));
  return {};
}

void Receiver::peerNotes(const std::vector<LogItem>& logs) {
  if (!config_.logPeer) return;
  for (const auto& item : logs) {
    std::string text = item.text;
    if (peerLimit_.admit(text)) config_.logPeer(logLevelOf(item.level), text);
  }
  peerLimit_.frameDone();
}

std::vector<LogItem> Receiver::takeLogs() {
  std::vector<LogItem> out = std::move(logs_);
  logs_.clear();
  noteLimit_.frameDone();
  return out;
}

// ---- folders ----------------------------------------------------------------

Status Receiver::enterDir(const std::string& rel, const std::optional<DirMeta>& meta) {
  // Folders that are not ancestors of rel are left. Each one's rel is a
  // prefix of the deepest one's, so one comparison serves them all.
  const std::string& deepest = *stackRel_;
  std::size_t common = 0;
  while (common < deepest.size() && common < rel.size() && deepest[common] == rel[common]) ++common;
  auto ancestor = [&](std::size_t length) {
    return length == 0 || (length <= common && (length == rel.size() || rel[length] == '/'));
  };
  while (!stack_.empty() && !ancestor(stack_.back().relLength)) {
    pending_.push_back(LeftDir{stackRel_, std::move(stack_.back())});
    stack_.pop_back();
  }
  bool created = false;
  if (rel.empty()) {
    created = !rootExisted_;
  } else if (config_.opts.dryRun) {
    auto [parentRel, name] = splitRel(rel);
    auto parent = openFolder(parentRel);
    created = !parent || !(*parent)->examine(name);
  } else {
    auto [parentRel, name] = splitRel(rel);
    std::uint32_t mode = applyMode_ && meta ? ((meta->mode & 0777) | 0700) : 0777;
    auto parent = KV_TRY(openFolder(parentRel));
    auto info = parent->examine(name);
    if (!info) {
      if (!fs_.notFound(info.error())) return fail(info.error());
      KV_TRY(parent->makeFolder(name, mode));
      created = true;
    } else if (info->type != FileType::Folder) {
      // A file, or a link even to a folder: a link is never entered.
      forgetFolders(rel);
      KV_TRY(parent->removeEntry(name));
      KV_TRY(parent->makeFolder(name, mode));
      logf(LogLevel::Info, trf("Am Ziel durch Ordner ersetzt: {}", "Replaced by a folder at the target: {}", rel));
      created = true;
    }
  }
  if (!config_.opts.dryRun && !config_.jail.empty()) {
    auto folder = KV_TRY(openFolder(rel));
    KV_TRY(checkJail(rel, *folder));
  }
  if (created && !rel.empty()) ++stats_.dirsCreated;
  // A folder entered again while still open stays one entry, so that a
  // Sender alternating between two folders cannot grow the stack.
  if (!stack_.empty() && stack_.back().relLength == rel.size()) {
    if (meta) stack_.back().meta = meta;
    stack_.back().created = stack_.back().created || created;
    return {};
  }
  stack_.push_back(OpenDir{rel.size(), meta, created, std::nullopt});
  stackRel_ = std::make_shared<const std::string>(rel);
  return {};
}

void Receiver::leaveAll() {
  while (!stack_.empty()) {
    pending_.push_back(LeftDir{stackRel_, std::move(stack_.back())});
    stack_.pop_back();
  }
  stackRel_ = std::make_shared<const std::string>();
}

// Folders are finished deepest first, mostly each right after the one it
// holds: that one's parent is then reached in one step through "..", and
// taken when it is the very folder that was entered (same identity), so a
// chain thousands deep is not opened again from the root for every folder.
std::shared_ptr<TargetFolder> Receiver::reachLeft(const LeftDir& left, const LeftDir* previous,
                                                  const std::shared_ptr<TargetFolder>& previousFolder) {
  std::string_view rel = left.rel();
  if (rel.empty()) return rootFolder_;
  if (previous && previousFolder && left.dir.id) {
    std::string_view below = previous->rel();
    bool isParent = below.size() > rel.size() && below[rel.size()] == '/' &&
                    below.find('/', rel.size() + 1) == std::string_view::npos && below.starts_with(rel);
    if (isParent) {
      if (auto parent = previousFolder->openParent()) {
        auto id = (*parent)->identity();
        if (id && *id == *left.dir.id) return std::shared_ptr<TargetFolder>(std::move(*parent));
      }
    }
  }
  // Opened again without following links: a folder that has become a link
  // in the meantime is left alone.
  auto folder = openFolder(std::string(rel));
  return folder ? *folder : nullptr;
}

void Receiver::finishPending() {
  const LeftDir* previous = nullptr;
  std::shared_ptr<TargetFolder> previousFolder;
  for (const auto& left : pending_) {
    const OpenDir& dir = left.dir;
    if (config_.opts.dryRun || !dir.meta || (dir.relLength == 0 && rootExisted_)) {
      previous = nullptr;
      previousFolder.reset();
      continue;
    }
    std::shared_ptr<TargetFolder> folder = reachLeft(left, previous, previousFolder);
    previous = &left;
    previousFolder = folder;
    if (!folder) continue;
    const DirMeta& meta = *dir.meta;
    if (auto owners = ownerFor(meta.uid, meta.gid)) (void)folder->setOwner(owners->uid, owners->gid);
    if (applyMode_) (void)folder->setMode(meta.mode & 07777);
    if (meta.mtime != 0) (void)folder->setMtime(meta.mtime);
  }
  pending_.clear();
}

void Receiver::makeDeferredLinks() {
  for (const auto& link : links_) {
    std::string rel = joinRel(*link.folderRel, link.name);
    auto folder = openFolder(*link.folderRel);
    if (!folder) {
      ++stats_.failed;
      logf(LogLevel::Warning, trf("Link {} konnte nicht angelegt werden ({})", "Link {} could not be created ({})", rel,
                                  errText(folder.error())));
      continue;
    }
    makeLink(**folder, link.name, link.target, rel);
    if (link.parentMtime != 0) (void)(*folder)->setMtime(link.parentMtime);
  }
  links_.clear();
}

void Receiver::finishAll() {
  makeDeferredLinks();
  leaveAll();
  finishPending();
}

Result<std::shared_ptr<TargetFolder>> Receiver::openFolder(const std::string& rel) {
  if (!rootFolder_) return fail(sysError(kErrNotFound, "open", config_.root));
  if (rel.empty()) return rootFolder_;
  if (auto hit = folderIndex_.find(rel); hit != folderIndex_.end()) {
    folderCache_.splice(folderCache_.begin(), folderCache_, hit->second);
    return hit->second->second;
  }
  // From the nearest ancestor still open, or from the root.
  std::shared_ptr<TargetFolder> base = rootFolder_;
  std::size_t skip = 0;
  for (const auto& [cachedRel, folder] : folderCache_) {
    if (cachedRel.size() + 1 > skip && rel.size() > cachedRel.size() && rel.starts_with(cachedRel) &&
        rel[cachedRel.size()] == '/') {
      base = folder;
      skip = cachedRel.size() + 1;
    }
  }
  std::shared_ptr<TargetFolder> folder = KV_TRY(base->openFolder(std::string_view(rel).substr(skip)));
  folderCache_.emplace_front(rel, folder);
  folderIndex_[rel] = folderCache_.begin();
  if (folderCache_.size() > kCachedFolders) {
    folderIndex_.erase(folderCache_.back().first);
    folderCache_.pop_back();
  }
  return folder;
}

void Receiver::forgetFolders(const std::string& rel) {
  for (auto it = folderCache_.begin(); it != folderCache_.end();) {
    if (isAncestor(rel, it->first)) {
      folderIndex_.erase(it->first);
      it = folderCache_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string Receiver::joinRel(const std::string& folderRel, const std::string& name) const {
  return folderRel.empty() ? name : folderRel + "/" + name;
}

std::string Receiver::displayRel(const std::string& rel) const { return rel.empty() ? kRootName : rel; }

std::string Receiver::localPath(const std::string& rel) const {
  if (rel.empty()) return config_.root;
  std::string local = rel;
  if (system_ == PathSystem::Windows) std::replace(local.begin(), local.end(), '/', '\\');
  return joinPath(config_.root, local, system_);
}

// ---- owners -----------------------------------------------------------------

std::optional<Receiver::Owners> Receiver::ownerFor(std::uint32_t uid, std::uint32_t gid) {
  if (!canChown_) return std::nullopt;
  if (chown_) return Owners{chown_->uid, chown_->gid};
  if (config_.opts.noOwner || !srcPosix_) return std::nullopt;
  // A number whose name exists here becomes that name's number; any other
  // keeps the Sender's number.
  auto mapped = [](std::uint32_t number, const std::unordered_map<std::uint32_t, std::uint32_t>& map) {
    auto hit = map.find(number);
    return hit == map.end() ? number : hit->second;
  };
  return Owners{mapped(uid, uidMap_), mapped(gid, gidMap_)};
}

// ---- the plan of one file ---------------------------------------------------

Receiver::PlannedFile Receiver::planFile(const RecordFolder& where, const std::string& name, const Entry& entry) {
  const RecvOpts& opts = config_.opts;
  TargetFolder* folder = where.folder;
  std::optional<FileInfo> info;
  if (folder && !where.fresh) {
    auto examined = folder->examine(name);
    if (examined) {
      info = *examined;
    } else if (!fs_.notFound(examined.error())) {
      logf(LogLevel::Error, fmt::format("{}: {}", joinRel(*where.rel, name), errText(examined.error())));
      return {FileDecision::Failed, std::nullopt};
    }
  }

  if (info && info->type != FileType::File) {
    if (info->type == FileType::Folder && !opts.deleteExtras) {
      NameList inside;
      auto sub = folder->openFolder(name);
      if (sub && (*sub)->readNames(inside) && inside.size() > 0) {
        logf(LogLevel::Error, fmt::format("{}: {}", joinRel(*where.rel, name),
                                          tr("am Ziel liegt ein nicht leerer Ordner mit diesem Namen",
                                             "a non-empty folder with this name exists at the target")));
        return {FileDecision::Failed, std::nullopt};
      }
    }
  } else if (info) {
    bool upToDate =
        info->size == entry.size && (opts.checksum ? !entry.hash.empty() && entry.hash == hashOf(*folder, name)
                                                   : sameTime(info->mtime, entry.mtime));
    if (upToDate) {
      fixMeta(*folder, name, *info, entry);
      return {FileDecision::UpToDate, std::nullopt};
    }
    if (opts.keepNewer && info->mtime > entry.mtime && !sameTime(info->mtime, entry.mtime)) {
      logf(LogLevel::Info, trf("Neuere Datei am Ziel behalten: {}", "Kept the newer file at the target: {}",
                               joinRel(*where.rel, name)));
      return {FileDecision::KeptNewer, std::nullopt};
    }
  }

  if (opts.dryRun) return {FileDecision::WouldTake, std::nullopt};

  PlannedFile planned{FileDecision::Take,
                      FilePlan{where.rel, name, tmpName(name), entry.size, entry.mtime, entry.mode, entry.uid,
                               entry.gid}};
  FilePlan& plan = *planned.plan;
  if (!where.fresh) {
    if (auto partial = folder->examine(plan.tmp)) {
      if (partial->type == FileType::File && partial->size > 0 && partial->size <= entry.size)
        plan.resume = partial->size;
      else
        (void)folder->removeEntry(plan.tmp);
    }
  }
  // Without a partial file, a target file shorter than the source may be
  // its beginning: appended logs and mailboxes. The digest decides; when the
  // guess was wrong the file is sent again from 0 in the same batch. Worth
  // it only beyond small files. A file of the same size was changed in
  // place (a database file, a disk image): the guess would always fail,
  // costing a read of both files, a local copy and the file's one retry.
  if (plan.resume == 0 && info && info->type == FileType::File && config_.reuseTarget && info->size >= kSeedMin &&
      info->size < entry.size) {
    plan.resume = info->size;
    plan.fromTarget = true;
  }
  return planned;
}

void Receiver::account(std::int64_t id, const Entry& entry, PlannedFile planned, Plans& plans, NeedMsg& need) {
  switch (planned.decision) {
    case FileDecision::Failed:
      ++stats_.failed;
      break;
    case FileDecision::UpToDate:
      ++stats_.skippedFiles;
      stats_.skippedBytes += entry.size;
      break;
    case FileDecision::KeptNewer:
      ++stats_.keptNewer;
      break;
    case FileDecision::WouldTake:
      ++stats_.wouldFiles;
      stats_.wouldBytes += entry.size;
      need.ids.push_back(id);
      break;
    case FileDecision::Take:
      need.ids.push_back(id);
      if (planned.plan->resume > 0) need.resume[id] = planned.plan->resume;
      plans.emplace(id, std::move(*planned.plan));
      // Settled when its data has come.
      return;
  }
  settle(entry.size);
}

std::string Receiver::hashOf(TargetFolder& folder, const std::string& name) {
  auto file = folder.openFile(name, FileAccess::Read);
  if (!file) return {};
  hash_.reset();
  while (true) {
    auto got = (*file)->read(std::span<char>(buf_));
    if (!got) return {};
    if (*got == 0) break;
    hash_.update(std::string_view(buf_.data(), *got));
  }
  (void)(*file)->close();
  return hash_.digest();
}

void Receiver::logf(LogLevel level, std::string text) {
  if (!noteLimit_.admit(text)) return;
  if (config_.logLocal) config_.logLocal(level, text);
  logs_.push_back(LogItem{std::string(logLevelCode(level)), std::move(text)});
}

Error Receiver::unexpectedFrameError(char type) {
  auto quoted = quoteByte(static_cast<unsigned char>(type));
  return errProto(fmt::format("unerwarteter Frame {}", quoted), fmt::format("unexpected frame {}", quoted));
}

void Receiver::settle(std::int64_t size) {
  if (config_.progress) config_.progress->fileDone(size);
}

}  // namespace kv
