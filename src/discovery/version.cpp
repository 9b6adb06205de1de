/*
 * Runs a tool's version command in a sandbox and picks the version out of what it prints.
 * probe_version gives up early on an empty command, a file that cannot be executed or a lack of
 * bubblewrap, then passes the captured output to match_version, which applies the profile's
 * pattern and starts no process itself.
 */
#include "discovery/version.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "process/run.hpp"
#include "profile/pattern.hpp"
#include "sandbox/minimal.hpp"
#include "util/text.hpp"

namespace holvik::discovery {

std::optional<std::string> match_version(std::string_view text, std::string_view pattern) {
  auto re = profile::compile_pattern(pattern);
  if (!re.ok()) return std::nullopt;
  const RE2& r = *re.value();
  int groups = r.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(static_cast<size_t>(groups) + 1);
  if (!r.Match(text, 0, text.size(), RE2::UNANCHORED, found.data(), groups + 1)) return std::nullopt;
  re2::StringPiece chosen = found[0];
  const auto& names = r.NamedCapturingGroups();
  // Slot 0 is the whole match. With `v(?P<version>[0-9.]+)`, "tool v1.25" gives "1.25"; without
  // the group name it gives "v1.25". A null data() marks a group that took no part in the match,
  // so the whole match stands.
  if (auto it = names.find("version"); it != names.end() && found[static_cast<size_t>(it->second)].data())
    chosen = found[static_cast<size_t>(it->second)];
  return util::trim_unicode(std::string_view(chosen.data(), chosen.size()));
}

std::optional<std::string> probe_version(const std::filesystem::path& executable, const profile::VersionCheck& check,
                                         std::chrono::milliseconds limit) {
  if (check.cmd.empty()) return std::nullopt;
  // Started by bubblewrap, a missing executable would "answer" with
  // bubblewrap's own complaint: look first.
  if (::access(executable.c_str(), X_OK) != 0) return std::nullopt;
  // Never on the host: without bubblewrap there is no version.
  auto bwrap = sandbox::find_bwrap();
  if (!bwrap) return std::nullopt;
  std::optional<std::filesystem::path> home;
  if (const char* h = std::getenv("HOME"); h && *h == '/') home = std::filesystem::path(h);
  // The executable takes the place of the command's first word, so only the words after it are
  // passed on; begin() + 1 relies on the empty check above.
  auto sandboxed = sandbox::minimal_sandbox_run(*bwrap, executable,
                                                std::vector<std::string>(check.cmd.begin() + 1, check.cmd.end()), home);
  auto run = process::run(sandboxed.argv, sandboxed.env,
                          {.time_limit = limit,
                           .output_cap = kVersionOutputCap,
                           .out = process::Output::Capture,
                           .err = process::Output::Capture});
  if (!run.started()) return std::nullopt;
  // bubblewrap could not set the sandbox up (or start the executable): its
  // words are no version.
  if (run.out.empty() && run.err.starts_with("bwrap: ")) return std::nullopt;
  std::string text = util::lossy_utf8(run.out) + "\n" + util::lossy_utf8(run.err);
  return match_version(text, check.expected_pattern);
}

}  // namespace holvik::discovery
