#pragma once
// Which folders may become a workspace or a project folder. A folder is
// bound read-write: one that holds the home folder, the home's
// configuration, files the host runs at login or from PATH, a credential
// store, /etc or a host-only system place would let a hostile tool plant
// code the host runs next (~/.bashrc, ~/.config/autostart, a user service)
// or reach the host's agents (/run/user/UID/gnupg). The same rule holds when
// a folder is added and at every launch, judged on the folder as given, with
// ".." taken back and with its links resolved.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace holvik::sandbox {

// Why `folder` must not be a workspace or folder, or nothing when it may.
// `homes`: the home folder as given and with its links resolved; `resolved`:
// the folder with its links resolved, when it exists.
std::optional<std::string> folder_refusal(const std::filesystem::path& folder,
                                          const std::vector<std::filesystem::path>& homes,
                                          const std::optional<std::filesystem::path>& resolved);

// The error for the first of these folders that must not be one, judged
// against this process's HOME and the real file system; nothing when all
// may. Relative paths are left to the caller's own checks.
std::optional<std::string> unsafe_folder(const std::vector<std::filesystem::path>& folders);

}  // namespace holvik::sandbox
