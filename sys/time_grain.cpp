#include "sys/time_grain.hpp"

#include <string>

namespace kv {

std::int64_t timeGrainOfLinuxType(std::uint64_t type) {
  struct Known {
    std::uint64_t type;
    std::int64_t grain;
  };
  // The local file systems a server keeps data on. ext2 and ext3 count with
  // ext4: they share its number, and only inodes of 128 bytes (small file
  // systems made before 2021) keep whole seconds.
  static constexpr Known kKnown[] = {
      {0xEF53, kGrainNanosecond},      // ext2, ext3, ext4
      {0x58465342, kGrainNanosecond},  // xfs
      {0x9123683E, kGrainNanosecond},  // btrfs
      {0x01021994, kGrainNanosecond},  // tmpfs
      {0x858458F6, kGrainNanosecond},  // ramfs
      {0x2FC12FC1, kGrainNanosecond},  // zfs
      {0xF2F52010, kGrainNanosecond},  // f2fs
      {0xCA451A4E, kGrainNanosecond},  // bcachefs
      {0x794C7630, kGrainNanosecond},  // overlayfs (containers on ext4 or xfs)
      {0x5346544E, kGrainNtfs},        // ntfs
      {0x7366746E, kGrainNtfs},        // ntfs3
      {0x2011BAB0, kGrainExfat},       // exfat
      {0x4D44, kGrainFat},             // msdos, vfat
  };
  for (const auto& known : kKnown)
    if (known.type == type) return known.grain;
  return kGrainUnknown;
}

std::int64_t timeGrainOfWindowsName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "NTFS" || upper == "REFS") return kGrainNtfs;
  if (upper == "EXFAT") return kGrainExfat;
  if (upper == "FAT" || upper == "FAT32" || upper == "FAT16" || upper == "FAT12") return kGrainFat;
  return kGrainUnknown;
}

}  // namespace kv
