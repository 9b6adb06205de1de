#pragma once
// Which object a Mirror folder was when it was last mounted: its device and
// inode, kept beside the mirror's upper and work directories. Applying the
// mirror writes only into that very object; a folder that has since been
// replaced (by another directory, or by a link to somewhere else) is not
// written to at all.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace holvik::sandbox {

inline constexpr char kMirroredFolderRecord[] = "folder";

struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::string folder_record_text(dev_t device, ino_t inode);
// Nothing when the record is missing or unreadable.
std::optional<FolderIdentity> read_folder_record(const std::filesystem::path& mirror_dir);

}  // namespace holvik::sandbox
