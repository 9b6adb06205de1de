#pragma once
// Where a file the page downloads is put: a name taken from the page's
// suggestion, made safe, and a new file under that name (or "name (1).ext",
// "name (2).ext", …) in the user's Downloads folder. An existing file is
// never replaced, and the file is created exclusively without following a
// link, so the name chosen is the file written. No GTK here: the rules are
// tested without a display.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace holvik::shell {

// A download larger than this is refused.
inline constexpr uint64_t kMaxDownloadBytes = 64ull * 1024 * 1024;

// The last path segment of a suggestion, every byte outside ASCII letters,
// digits, ".", "_", "-", " ", "(" and ")" turned into "_", leading dots and
// spaces dropped, at most 200 bytes; "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// The Downloads folder: the XDG user directory when one is configured, else
// "Downloads" in the home folder.
std::string download_folder(const char* xdg_download_dir, std::string_view home);

struct ReservedFile {
  util::UniqueFd fd;  // open for writing, empty
  std::string name;   // inside the folder
};

// A new, empty file (mode 0600) in the open folder under the name, or the
// first free "stem (n).ext" for n from 1 to 999.
util::Result<ReservedFile> reserve_free_name(int folder_fd, std::string_view name);

// Copies the whole of `from` into `to` and syncs it; more than `cap` bytes
// is a failure.
util::Status copy_file_into(int from, int to, uint64_t cap);

// Removes the reserved name if it still is the reserved file.
void unlink_reserved(int folder_fd, const ReservedFile& file);

}  // namespace holvik::shell
