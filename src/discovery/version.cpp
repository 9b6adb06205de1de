#include "discovery/version.hpp"

#include <vector>

#include "process/run.hpp"
#include "profile/pattern.hpp"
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
  if (auto it = names.find("version"); it != names.end() && found[static_cast<size_t>(it->second)].data())
    chosen = found[static_cast<size_t>(it->second)];
  return util::trim_unicode(std::string_view(chosen.data(), chosen.size()));
}

std::optional<std::string> probe_version(const std::filesystem::path& executable, const profile::VersionCheck& check,
                                         std::chrono::milliseconds limit) {
  if (check.cmd.empty()) return std::nullopt;
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), check.cmd.begin() + 1, check.cmd.end());
  auto run = process::run(argv, process::current_environment(),
                          {.time_limit = limit,
                           .output_cap = kVersionOutputCap,
                           .out = process::Output::Capture,
                           .err = process::Output::Capture});
  if (!run.started()) return std::nullopt;
  std::string text = util::lossy_utf8(run.out) + "\n" + util::lossy_utf8(run.err);
  return match_version(text, check.expected_pattern);
}

}  // namespace holvik::discovery
