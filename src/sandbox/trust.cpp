#include "sandbox/trust.hpp"

#include <array>
#include <string_view>
#include <system_error>

#include "sandbox/path_ops.hpp"
#include "sandbox/policy_paths.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::sandbox::trust {

namespace {

constexpr std::array<std::string_view, 31> kCredentialHomePaths = {
    ".ssh", ".gnupg", ".aws", ".config/gh", ".config/op", ".config/gcloud", ".azure", ".kube",
    ".config/claude", ".claude", ".config/openai", ".config/codex", ".codex", ".config/anthropic", ".continue",
    ".docker/config.json", ".npmrc", ".yarnrc", ".yarnrc.yml", ".cargo/credentials.toml", ".git-credentials",
    ".config/atuin", ".local/share/keyrings", ".netrc", ".pgpass", ".bash_history", ".zsh_history", ".history",
    "Library/Keychains", "Library/Cookies",
    // The macOS privacy-consent database.
    "Library/Application Support/com.apple.TCC"};

constexpr std::array<std::string_view, 5> kCredentialSystemPaths = {"/etc/sudoers", "/etc/sudoers.d", "/etc/ssh",
                                                                     "/etc/shadow", "/root"};

constexpr std::array<std::string_view, 6> kBroadHomePaths = {
    ".config", "Library", "Library/Application Support", ".local", ".local/share", ".cache"};

constexpr std::array<std::string_view, 7> kBroadSystemPaths = {"/etc",     "/var",         "/home",       "/Users",
                                                               "/private", "/private/etc", "/private/var"};

constexpr size_t kListedRecords = 5;

}  // namespace

PathResolver host_resolver() {
  return [](const fs::path& p) -> std::optional<fs::path> {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
  };
}

std::vector<fs::path> credential_locations(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  if (home)
    for (auto row : kCredentialHomePaths) out.push_back(*home / std::string(row));
  for (auto row : kCredentialSystemPaths) out.emplace_back(std::string(row));
  return out;
}

std::optional<Severity> classify(const fs::path& p, const std::vector<fs::path>& homes) {
  const std::string& text = p.native();
  if (util::same_path(p, "/") || text == "*") return Severity::AllFiles;
  for (auto row : kCredentialHomePaths)
    for (const auto& home : homes)
      if (path_at_or_under(p, home / std::string(row))) return Severity::Credentials;
  for (auto row : kCredentialSystemPaths)
    if (path_at_or_under(p, std::string(row))) return Severity::Credentials;
  for (const auto& home : homes) {
    if (util::same_path(p, home)) return Severity::BroadHome;
    for (auto row : kBroadHomePaths)
      if (util::same_path(p, home / std::string(row))) return Severity::BroadHome;
  }
  if (util::is_valid_utf8(text))
    for (auto row : kBroadSystemPaths)
      if (text == row) return Severity::BroadSystem;
  return std::nullopt;
}

namespace {

// The three forms of one resolved entry (as given, lexically normalised,
// link-resolved when it exists) and the first of them found sensitive.
struct Judged {
  fs::path as_given;
  fs::path normalised;
  std::optional<fs::path> resolved;
  std::optional<std::pair<fs::path, Severity>> sensitive;
};

Judged judge(const fs::path& p, const std::optional<fs::path>& home, const PathResolver& resolve) {
  Judged j{p, normalise_lexically(p), resolve(p), std::nullopt};
  std::vector<fs::path> homes;
  if (home) {
    homes.push_back(*home);
    if (auto real_home = resolve(*home); real_home && !util::same_path(*real_home, *home))
      homes.push_back(*real_home);
  }
  for (const fs::path* form : {&j.as_given, &j.normalised, j.resolved ? &*j.resolved : nullptr}) {
    if (!form) continue;
    if (auto s = classify(*form, homes)) {
      j.sensitive = std::make_pair(*form, *s);
      break;
    }
  }
  return j;
}

}  // namespace

util::Result<void, TrustRefusal> check_launch_trust(const profile::Profile& profile, const std::optional<fs::path>& home,
                                                    const fs::path& workspace,
                                                    const std::optional<fs::path>& config_dir,
                                                    const PathResolver& resolve) {
  const auto tier = static_cast<uint8_t>(profile.trust_tier);
  if (tier == 0) return {};
  if (tier == 1)
    return util::Err<TrustRefusal>{TrustRefusal{
        "Marketplace-signed profiles (Tier-2) are not supported in v0.0.3 — the marketplace + "
        "signature-verification pipeline ships in v0.0.4.",
        {}}};
  if (tier >= 3)
    return util::Err<TrustRefusal>{TrustRefusal{
        "Imported-unsigned profiles (Tier-4) are not supported in v0.0.3 — the trust-tier UI for imported "
        "profiles ships in v0.0.4.",
        {}}};
  if (!home) return util::Err<TrustRefusal>{TrustRefusal{"Cannot classify profile paths — $HOME is unset.", {}}};

  std::vector<std::pair<fs::path, Severity>> offending;
  for (const auto* entries : {&profile.fs_policy.reads, &profile.fs_policy.writes})
    for (const auto& entry : *entries) {
      auto p = resolve_policy_path(entry, workspace, home, config_dir);
      if (!p) continue;
      if (auto j = judge(*p, home, resolve); j.sensitive) offending.push_back(*j.sensitive);
    }
  if (offending.empty()) return {};

  std::string lines;
  for (size_t i = 0; i < offending.size() && i < kListedRecords; ++i) {
    if (i > 0) lines += '\n';
    lines += util::format("  - {} ({})", util::lossy_utf8(offending[i].first.native()),
                          severity::text(offending[i].second));
  }
  std::string more;
  if (offending.size() > kListedRecords) more = util::format("\n  …and {} more", offending.size() - kListedRecords);
  std::string message = util::format(
      "Profile `{}` declares paths in security-sensitive locations. User-authored profiles can't auto-grant these "
      "in v0.0.3 — the per-env trust UI ships in v0.0.4. Offending paths:\n{}{}\n\nWorkaround: edit the YAML to "
      "remove or narrow these entries.",
      profile.id, lines, more);
  return util::Err<TrustRefusal>{TrustRefusal{std::move(message), std::move(offending)}};
}

util::Result<void, TrustRefusal> check_launch_trust(const profile::Profile& profile, const std::optional<fs::path>& home,
                                                    const fs::path& workspace,
                                                    const std::optional<fs::path>& config_dir) {
  return check_launch_trust(profile, home, workspace, config_dir, host_resolver());
}

}  // namespace holvik::sandbox::trust
