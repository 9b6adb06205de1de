/*
 * Finds a desktop entry for a profile and the program it starts. lookup_desktop_entry builds the
 * list of application directories, tries the profile's named file in each, then lists the
 * directories themselves; both passes hand candidate entries to parse_exec, which reads the text
 * and resolves the first usable Exec token. Paths stay unmapped between the functions and go
 * through host.real only where something is opened.
 */
#include "discovery/linux.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "process/find.hpp"
#include "state/read_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::discovery::linux {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kApplicationDirs = {
    "~/.local/share/applications",
    "/usr/share/applications",
    "/var/lib/snapd/desktop/applications",
    "/var/lib/flatpak/exports/share/applications",
    "~/.local/share/flatpak/exports/share/applications",
};

constexpr std::array<std::string_view, 13> kFieldCodes = {"%f", "%F", "%u", "%U", "%d", "%D", "%n",
                                                          "%N", "%i", "%c", "%k", "%v", "%m"};

// An application directory holds a few hundred entries at most.
constexpr size_t kMaxDirEntries = 4096;

bool is_field_code(std::string_view token) {
  return std::find(kFieldCodes.begin(), kFieldCodes.end(), token) != kFieldCodes.end();
}

std::optional<std::string> read_text(const Host& host, const fs::path& path) {
  auto bytes = state::read_regular_file(host.real(path), kMaxEntryBytes);
  if (!bytes.ok() || !bytes.value() || !util::is_valid_utf8(**bytes)) return std::nullopt;
  return std::move(**bytes);
}

// The application directories that resolve to absolute paths.
std::vector<fs::path> application_dirs(const Host& host) {
  std::vector<fs::path> out;
  for (std::string_view dir : kApplicationDirs) {
    fs::path p = expand_tilde(host, dir);
    // With HOME unset the two "~/" entries stay relative and are dropped here, which leaves the
    // three system directories.
    if (p.is_absolute()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

fs::path expand_tilde(const Host& host, std::string_view path) {
  if (!host.home) return fs::path(path);
  if (path == "~") return *host.home;
  // The cut at two takes the slash as well, since joining an absolute "/x" onto HOME would discard
  // HOME. "~user/x" is left unchanged.
  if (path.starts_with("~/")) return *host.home / fs::path(path.substr(2));
  return fs::path(path);
}

std::optional<fs::path> parse_exec(const Host& host, const fs::path& entry) {
  auto text = read_text(host, entry);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  bool in_section = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a line feed; npos + 1 would wrap to 0 and the loop would read the
    // same text forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string trimmed = util::trim_unicode(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (trimmed.front() == '[') {
      // Any other header, such as "[Desktop Action New]", switches the section off, so Exec lines
      // under it are ignored.
      in_section = trimmed == "[Desktop Entry]";
      continue;
    }
    if (!in_section || !trimmed.starts_with("Exec=")) continue;
    for (std::string_view token : util::split_unicode_white_space(std::string_view(trimmed).substr(5))) {
      // "Exec=env A=1 /usr/bin/tool %U" skips env and A=1, then tests /usr/bin/tool. The slash
      // check keeps a path such as /opt/a=b/tool from passing for an assignment.
      bool assignment = token.find('=') != std::string_view::npos && token.front() != '/';
      if (token == "env" || is_field_code(token) || assignment) continue;
      if (token.front() == '/') {
        if (host.is_regular_file(fs::path(token))) return fs::path(token);
      }
      return process::find_on_path(token, host.path_list, host.root);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::pair<fs::path, fs::path>> lookup_desktop_entry(const Host& host, const profile::Profile& profile) {
  const auto dirs = application_dirs(host);
  const auto& d = profile.discovery;
  if (d.desktop_file && !d.desktop_file->empty() && d.desktop_file->find('/') == std::string::npos) {
    for (const fs::path& dir : dirs) {
      fs::path entry = dir / *d.desktop_file;
      if (!host.is_regular_file(entry)) continue;
      // An entry whose program cannot be resolved does not end the search: the next directory is
      // tried, then the scan below.
      if (auto program = parse_exec(host, entry)) return std::make_pair(entry, *program);
    }
  }
  for (const fs::path& dir : dirs) {
    util::DirStream stream(::opendir(host.real(dir).c_str()));
    if (!stream) continue;
    size_t seen = 0;
    while (dirent* e = ::readdir(stream.get())) {
      // The count starts again for each directory and includes "." and ".."; after 4096 names the
      // scan moves on to the next directory.
      if (++seen > kMaxDirEntries) break;
      fs::path entry = dir / e->d_name;
      if (entry.extension() != ".desktop") continue;
      auto program = parse_exec(host, entry);
      if (!program) continue;
      std::string file_name = program->filename().string();
      if (std::find(d.binary_names.begin(), d.binary_names.end(), file_name) != d.binary_names.end())
        return std::make_pair(entry, *program);
    }
  }
  return std::nullopt;
}

}  // namespace holvik::discovery::linux
