// The Receiver's links and mirroring: links made (at once on Linux, at the
// end on Windows, where a link to a folder needs the folder to exist), and
// the extras of a finished source folder deleted with the guards that keep
// mirroring from deleting too much: excluded entries and partial files stay,
// also inside a folder that goes, an empty source root deletes nothing,
// mount points are never crossed.
#include "core/lang.hpp"
#include "sync/receiver.hpp"

namespace kv {

void Receiver::doSymlink(const RecordFolder& where, const std::string& name, const Entry& entry,
                         const std::optional<DirMeta>& folderMeta) {
  TargetFolder* folder = where.folder;
  if (config_.opts.dryRun || !folder) return;
  const std::string rel = joinRel(*where.rel, name);
  auto target = fromWire(entry.target);
  // A zero byte would silently cut the target short.
  if (!target || target->empty() || target->find('\0') != std::string::npos) {
    ++stats_.failed;
    logf(LogLevel::Warning, trf("Link {}: Ziel nicht lesbar", "Link {}: target not readable", rel));
    return;
  }
  // Longer than any system takes for a link (Linux: PATH_MAX).
  if (target->size() >= kMaxLinkTarget) {
    ++stats_.failed;
    logf(LogLevel::Warning, trf("Link {} konnte nicht angelegt werden ({})", "Link {} could not be created ({})", rel,
                                tr("Ziel zu lang", "target too long")));
    return;
  }
  if (auto existing = folder->readLink(name); existing && *existing == *target) return;
  if (auto info = folder->examine(name)) {
    forgetFolders(rel);
    Status removed = info->type == FileType::Folder && config_.opts.deleteExtras ? removeTree(*folder, name, rel)
                                                                                 : folder->removeEntry(name);
    if (!removed) {
      ++stats_.failed;
      logf(LogLevel::Warning,
           trf("Link {}: vorhandener Eintrag am Ziel kann nicht ersetzt werden ({})",
               "Link {}: the existing entry at the target cannot be replaced ({})", rel, errText(removed.error())));
      return;
    }
  }
  if (system_ == PathSystem::Windows) {
    links_.push_back(DeferredLink{where.rel, name, *target, folderMeta ? folderMeta->mtime : 0});
    // Made early rather than held without bound.
    if (links_.size() >= kMaxDeferredLinks) makeDeferredLinks();
    return;
  }
  if (makeLink(*folder, name, *target, rel))
    if (auto owners = ownerFor(entry.uid, entry.gid)) (void)folder->setOwnerOf(name, owners->uid, owners->gid);
}

bool Receiver::makeLink(TargetFolder& folder, const std::string& name, const std::string& target,
                        const std::string& rel) {
  auto made = folder.makeLink(name, target);
  if (!made) {
    ++stats_.failed;
    logf(LogLevel::Warning, trf("Link {} konnte nicht angelegt werden ({})", "Link {} could not be created ({})", rel,
                                errText(made.error())));
    return false;
  }
  ++stats_.links;
  return true;
}

void Receiver::deleteExtras(const std::string& rel, const std::unordered_set<std::string>& names) {
  auto folder = openFolder(rel);
  if (!folder) return;
  NameList listing;
  if (!(*folder)->readNames(listing)) return;
  if (rel.empty() && names.empty() && listing.size() > 0) {
    logf(LogLevel::Warning,
         std::string(tr("Die Quelle ist leer – am Ziel wird deshalb nichts gelöscht (Schutz, falls z. B. ein "
                        "Laufwerk nicht eingehängt ist).",
                        "The source is empty – so nothing is deleted at the target (protection in case, for "
                        "example, a drive is not mounted).")));
    return;
  }
  const bool windows = system_ == PathSystem::Windows;
  const bool dryRun = config_.opts.dryRun;
  // The Sender never listed an excluded entry, so its absence says nothing:
  // it stays, also deep inside a folder that goes, and so do the folders
  // that hold it.
  RemovalRules rules;
  rules.keep = [this](std::string_view name, std::string_view entryRel) { return filter_.excluded(name, entryRel); };
  rules.dryRun = dryRun;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    std::string name(listing[i]);
    if (names.contains(windows ? lowerName(name) : name)) continue;
    std::string entryRel = joinRel(rel, name);
    if (filter_.excluded(name, entryRel)) {
      ++stats_.keptExcluded;
      continue;
    }
    forgetFolders(entryRel);
    rules.rel = entryRel;
    RemovalCount count;
    auto removed = (*folder)->removeTree(name, rules, count);
    stats_.keptExcluded += count.kept;
    if (!removed) {
      logf(LogLevel::Warning,
           dryRun ? trf("Löschen am Ziel würde fehlschlagen: {} ({})", "Deleting at the target would fail: {} ({})",
                        entryRel, errText(removed.error()))
                  : trf("Löschen am Ziel fehlgeschlagen: {} ({})", "Deleting at the target failed: {} ({})", entryRel,
                        errText(removed.error())));
      continue;
    }
    stats_.deleted += count.removed;
    if (count.kept == 0) {
      logf(LogLevel::Info, dryRun ? trf("Würde am Ziel löschen: {}", "Would delete at the target: {}", entryRel)
                                  : trf("Am Ziel gelöscht: {}", "Deleted at the target: {}", entryRel));
    } else {
      logf(LogLevel::Info,
           dryRun ? trf("Würde am Ziel löschen bis auf ausgeschlossene Einträge: {} ({} blieben)",
                        "Would delete at the target except excluded entries: {} ({} would stay)", entryRel, count.kept)
                  : trf("Am Ziel gelöscht bis auf ausgeschlossene Einträge: {} ({} behalten)",
                        "Deleted at the target except excluded entries: {} ({} kept)", entryRel, count.kept));
    }
  }
}

Status Receiver::removeTree(TargetFolder& folder, const std::string& name, const std::string& rel) {
  forgetFolders(rel);
  return folder.removeTree(name);
}

}  // namespace kv
