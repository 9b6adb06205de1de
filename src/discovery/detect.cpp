/*
 * Works out which profiles' tools are installed and turns the answers into JSON. An executable
 * found by name wins over the one from a desktop entry; the version probe and the packaging guess
 * then work on the chosen path. detect_tool and find_tool_executable each spell out this
 * precedence, so a change to one must be made in the other, or a launch would start a different
 * file from the one reported. A tool that is not found is no error; the JSON step fails only on a
 * path that is not valid UTF-8.
 */
#include "discovery/detect.hpp"

#include <sys/stat.h>

#include "discovery/linux.hpp"
#include "discovery/version.hpp"
#include "process/find.hpp"
#include "util/text.hpp"

namespace holvik::discovery {
namespace {

namespace fs = std::filesystem;

// A regular file (after links) with at least one execute bit.
bool executable_file(const Host& host, const fs::path& path) {
  struct stat st {};
  // The mask covers the execute bits of owner, group and others: mode 0700 passes whoever owns the
  // file, 0644 does not.
  return host.stat_path(path, &st) && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<fs::path> find_by_name(const Host& host, const profile::Discovery& d) {
  for (const std::string& name : d.binary_names) {
    // An empty name would make the candidate the search directory itself.
    if (name.empty()) continue;
    for (const std::string& dir : d.search_paths) {
      fs::path base = linux::expand_tilde(host, dir);
      // A relative directory would be resolved against the working directory, so it is skipped.
      if (!base.is_absolute()) continue;
      fs::path candidate = base / name;
      if (executable_file(host, candidate)) return candidate;
    }
    if (auto hit = process::find_on_path(name, host.path_list, host.root)) return hit;
  }
  return std::nullopt;
}

// Refuses invalid UTF-8 instead of replacing bytes, because an altered path would no longer name
// the same file.
util::Result<std::string> path_text(const fs::path& p) {
  if (!util::is_valid_utf8(p.native())) return util::err("path contains invalid UTF-8 characters");
  return p.native();
}

}  // namespace

std::string_view detection_source_word(DetectionSource source) {
  switch (source) {
    case DetectionSource::CliBinary: return "cli_binary";
    case DetectionSource::DesktopEntryExec: return "desktop_entry_exec";
    case DetectionSource::AppBundle: return "app_bundle";
  }
  return "cli_binary";
}

std::string_view packaging_word(Packaging packaging) {
  switch (packaging) {
    case Packaging::Native: return "native";
    case Packaging::Snap: return "snap";
    case Packaging::Flatpak: return "flatpak";
  }
  return "native";
}

// Judges by the text of the paths alone, without resolving links. The executable's path decides
// first; the desktop entry counts only when that says nothing, so /usr/bin/x with an entry under
// /var/lib/snapd/ is a Snap. Per-user Flatpak paths are matched anywhere in the text because they
// start with a home directory that varies.
Packaging packaging_of(const fs::path& binary, const std::optional<fs::path>& desktop_entry) {
  std::string exe = util::lossy_utf8(binary.native());
  if (exe.starts_with("/snap/")) return Packaging::Snap;
  if (exe.starts_with("/var/lib/flatpak/") || exe.find("/.local/share/flatpak/") != std::string::npos)
    return Packaging::Flatpak;
  if (desktop_entry) {
    std::string entry = util::lossy_utf8(desktop_entry->native());
    if (entry.starts_with("/var/lib/snapd/")) return Packaging::Snap;
    if (entry.find("/flatpak/") != std::string::npos) return Packaging::Flatpak;
  }
  return Packaging::Native;
}

std::optional<fs::path> find_tool_executable(const Host& host, const profile::Profile& profile) {
  // A hit by name returns before any desktop entry is looked up, as only the path is wanted here.
  if (auto by_name = find_by_name(host, profile.discovery)) return by_name;
  if (auto entry = linux::lookup_desktop_entry(host, profile)) return entry->second;
  return std::nullopt;
}

std::optional<fs::path> find_tool_executable(const profile::Profile& profile) {
  return find_tool_executable(Host::current(), profile);
}

std::optional<DetectedTool> detect_tool(const Host& host, const profile::Profile& profile) {
  DetectedTool tool;
  auto by_name = find_by_name(host, profile.discovery);
  // Looked up even when a name has matched: the entry's path is still reported and still helps to
  // tell the packaging.
  auto entry = linux::lookup_desktop_entry(host, profile);
  if (by_name) {
    tool.binary_path = *by_name;
    tool.detection_source = DetectionSource::CliBinary;
  } else if (entry) {
    tool.binary_path = entry->second;
    tool.detection_source = DetectionSource::DesktopEntryExec;
  } else {
    return std::nullopt;
  }
  if (entry) tool.desktop_file_path = entry->first;
  // The probe runs the real file, so it needs the path under the host's root; the stored path
  // stays a host path.
  tool.version = probe_version(host.real(tool.binary_path), profile.discovery.version_check);
  // Must follow the assignment of desktop_file_path above, which it reads.
  tool.packaging = packaging_of(tool.binary_path, tool.desktop_file_path);
  tool.profile_id = profile.id;
  tool.profile_name = profile.name;
  tool.cli_tool = profile.launch.cli_tool;
  tool.ui = profile.launch.effective_ui();
  return tool;
}

std::optional<DetectedTool> detect_tool(const profile::Profile& profile) {
  return detect_tool(Host::current(), profile);
}

std::vector<DetectedTool> detect_tools(const Host& host, const std::vector<profile::Profile>& profiles) {
  std::vector<DetectedTool> out;
  for (const profile::Profile& p : profiles)
    if (auto tool = detect_tool(host, p)) out.push_back(std::move(*tool));
  return out;
}

util::Result<Json> detected_tool_json(const DetectedTool& tool) {
  auto binary = path_text(tool.binary_path);
  if (!binary.ok()) return util::err(binary.error());
  Json j = Json::object();
  j["profile_id"] = tool.profile_id;
  j["profile_name"] = tool.profile_name;
  j["binary_path"] = binary.value();
  if (tool.desktop_file_path) {
    auto entry = path_text(*tool.desktop_file_path);
    if (!entry.ok()) return util::err(entry.error());
    j["desktop_file_path"] = entry.value();
  }
  if (tool.version) j["version"] = *tool.version;
  j["detection_source"] = detection_source_word(tool.detection_source);
  j["cli_tool"] = tool.cli_tool;
  j["ui"] = profile::tool_ui_word(tool.ui);
  j["packaging"] = packaging_word(tool.packaging);
  return j;
}

// All or nothing: the first tool that cannot be written fails the whole list, and no partial array
// is returned.
util::Result<Json> detected_tools_json(const std::vector<DetectedTool>& tools) {
  Json out = Json::array();
  for (const DetectedTool& t : tools) {
    auto one = detected_tool_json(t);
    if (!one.ok()) return util::err(one.error());
    out.push_back(std::move(one).value());
  }
  return out;
}

}  // namespace holvik::discovery
