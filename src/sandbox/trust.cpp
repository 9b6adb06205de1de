#include "sandbox/trust.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "sandbox/host.hpp"
#include "sandbox/path_ops.hpp"
#include "sandbox/policy_paths.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::sandbox::trust {

namespace {

// Secrets under the home. The first 31 rows are the classic stores; the
// rest are secrets found inside folders that tools and frameworks are
// commonly given (a package manager's home, a model cache, ~/.local/share),
// and the program's own data. The sandbox builder masks every row that lies
// inside a broader bind, so growing this table hides more from every
// sandbox and refuses more in user-written profiles, in one place.
constexpr std::string_view kCredentialHomePaths[] = {
    ".ssh", ".gnupg", ".aws", ".config/gh", ".config/op", ".config/gcloud", ".azure", ".kube",
    ".config/claude", ".claude", ".config/openai", ".config/codex", ".codex", ".config/anthropic", ".continue",
    ".docker/config.json", ".npmrc", ".yarnrc", ".yarnrc.yml", ".cargo/credentials.toml", ".git-credentials",
    ".config/atuin", ".local/share/keyrings", ".netrc", ".pgpass", ".bash_history", ".zsh_history", ".history",
    "Library/Keychains", "Library/Cookies",
    // The macOS privacy-consent database.
    "Library/Application Support/com.apple.TCC",
    // Tokens inside framework folders.
    ".cargo/credentials", ".config/git/credentials", ".cache/huggingface/token", ".huggingface/token",
    ".m2/settings.xml", ".m2/settings-security.xml", ".gradle/gradle.properties", ".composer/auth.json",
    ".config/composer/auth.json", ".terraform.d/credentials.tfrc.json", ".config/helm/repositories.yaml",
    ".local/share/helm/plugins", ".bundle/config", ".gem/credentials", ".pypirc", ".config/pip/pip.conf",
    ".config/pypoetry/auth.toml", ".ollama/id_ed25519", ".config/wandb", ".mlflow/credentials",
    ".config/configstore", ".config/hub", ".config/glab-cli", ".config/rclone", ".s3cfg", ".boto",
    // Secret stores and session data under ~/.local and elsewhere.
    ".local/share/kwalletd", ".local/share/atuin", ".local/share/fish/fish_history", ".python_history",
    ".node_repl_history", ".psql_history", ".mysql_history", ".sqlite_history", ".lesshst", ".viminfo",
    ".local/share/jupyter/runtime", ".local/share/recently-used.xbel", ".password-store", ".mozilla",
    ".thunderbird", ".config/google-chrome", ".config/chromium", ".config/BraveSoftware", ".config/vivaldi",
    ".config/microsoft-edge", ".config/keepassxc", ".config/Bitwarden", ".config/1Password",
    ".config/evolution", ".local/share/evolution", ".config/Signal", ".config/discord", ".config/Slack",
    ".local/share/TelegramDesktop", ".vault-token",
    // The program's own data, caches and state.
    ".local/share/holvik-desktop", ".cache/holvik-desktop", ".local/state/holvik-desktop",
    ".config/holvik-desktop"};

// What the host runs, loads or trusts from the home: login and shell
// start-up files, session autostart and user services, desktop entries,
// executables on the user's PATH, libraries the host interpreter loads,
// and configuration that names commands (git's pager, hooks and filters;
// notebook start-up scripts; editor settings and extensions). A sandbox
// never gets one of these writable from the host, and a user-written
// profile may not name one.
constexpr std::string_view kHostRunHomePaths[] = {
    ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".zshrc", ".zprofile", ".zshenv",
    ".zlogin", ".zlogout", ".xprofile", ".xsession", ".xsessionrc", ".xinitrc", ".pam_environment",
    ".config/environment.d", ".config/fish", ".config/autostart", ".config/systemd", ".local/share/systemd",
    ".local/share/applications", ".local/bin", "bin", ".local/lib", ".gitconfig", ".config/git",
    ".ipython", ".jupyter", ".local/share/jupyter", ".config/Code", ".vscode", ".config/Cursor", ".cursor",
    ".cargo/bin", ".cargo/config", ".cargo/config.toml", "go/bin", ".gradle/init.d", ".gradle/init.gradle",
    ".m2/extensions.xml", ".npm-global", ".local/share/pnpm", ".bun/bin", ".deno/bin", ".volta/bin",
    ".pyenv", ".nvm", ".volta", ".fnm", ".local/share/fnm", ".asdf", ".local/share/mise", ".mise", ".config/mise",
    ".rbenv", ".rvm", ".jenv", ".sdkman", ".ghcup", ".juliaup", ".dotnet", "miniconda3", "anaconda3",
    ".local/pipx", ".azure/cliextensions", ".terraform.d/plugins",
    // Shell, editor, terminal and debugger start-up files and the programs
    // they name; what the session bus starts on demand; mail and file-type
    // handlers; Flatpak's user installation (its exports are on the
    // desktop's search paths).
    ".bash_aliases", ".local/share/bash-completion", ".inputrc", ".config/nvim", ".vimrc", ".vim", ".exrc",
    ".tmux.conf", ".config/tmux", ".screenrc", ".Xresources", ".gdbinit", ".config/gdb", ".psqlrc", ".mailcap",
    ".config/mimeapps.list", ".local/share/mime", ".local/share/dbus-1", ".local/share/flatpak",
    // Session start-up of desktops other than the XDG autostart folder.
    ".config/autostart-scripts", ".config/plasma-workspace", ".kde/Autostart", ".kde4/Autostart",
    ".config/lxsession", ".config/openbox", ".config/i3", ".config/sway", ".config/hypr", ".config/labwc",
    ".config/xfce4/xinitrc"};

// Names directly in the home that the host reads with any ending
// (".Xdefaults-<host>", ".emacs.d", ".emacs.el").
constexpr std::string_view kHostRunHomePrefixes[] = {".Xdefaults", ".emacs"};

constexpr std::array<std::string_view, 5> kCredentialSystemPaths = {"/etc/sudoers", "/etc/sudoers.d", "/etc/ssh",
                                                                     "/etc/shadow", "/root"};

constexpr std::array<std::string_view, 6> kBroadHomePaths = {
    ".config", "Library", "Library/Application Support", ".local", ".local/share", ".cache"};

constexpr std::array<std::string_view, 7> kBroadSystemPaths = {"/etc",     "/var",         "/home",       "/Users",
                                                               "/private", "/private/etc", "/private/var"};

// Host places that are not files but doors: the kernel's views (/proc,
// /sys), devices, services' sockets and state (/run, /var/lib), and the
// sockets other programs keep in /tmp (a terminal multiplexer's socket runs
// commands on the host; an X server's takes keystrokes). Entries at or
// under these are refused in user-written profiles.
constexpr std::string_view kHostOnlySystemPaths[] = {"/proc", "/sys", "/dev", "/run", "/var/run", "/var/lib",
                                                     "/tmp/.X11-unix", "/tmp/.ICE-unix", "/tmp/.XIM-unix",
                                                     "/tmp/.font-unix"};
// Names in /tmp and /var/tmp that start with these are sockets or socket
// folders of the user's session.
constexpr std::string_view kHostSocketPrefixes[] = {"tmux-", "ssh-", "dbus-", "screen", "emacs", "kitty",
                                                    "pulse-", "vscode-ipc-", "vscode-git-", "keyring-", ".X",
                                                    "gpg-", "zellij-", "nvim", "mpv", "wezterm", "jupyter",
                                                    // Ours: the crash reports' fallback folder, a session's
                                                    // bus proxy and page folders without a runtime directory.
                                                    "holvik-desktop-", "holvik-dbus-", "holvik-page-"};

// Ours too: the local socket's fallback folder "holvik-<uid>" (the socket
// and its token).
bool socket_fallback_folder(std::string_view name) {
  constexpr std::string_view kPrefix = "holvik-";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  for (char c : name.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

constexpr size_t kListedRecords = 5;

}  // namespace

PathResolver host_resolver() {
  return [](const fs::path& p) { return resolve_links(p); };
}

std::vector<fs::path> host_run_locations(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  if (home)
    for (auto row : kHostRunHomePaths) out.push_back(*home / std::string(row));
  return out;
}

// Every table row is a relative path of at least one component: only a
// path strictly below the home can be at or under one.
bool runs_on_host(const fs::path& p, const std::vector<fs::path>& homes) {
  for (const auto& home : homes) {
    if (!path_strictly_under(p, home)) continue;
    for (auto row : kHostRunHomePaths)
      if (path_at_or_under_joined(p, home, row)) return true;
    const std::string first = path_components(remainder_under(p, home)).front();
    for (auto prefix : kHostRunHomePrefixes)
      if (first.starts_with(prefix)) return true;
  }
  return false;
}

bool home_copy(const fs::path& p, const std::vector<fs::path>& homes, const std::vector<fs::path>& workspaces) {
  if (std::none_of(homes.begin(), homes.end(), [&](const fs::path& h) { return path_strictly_under(p, h); }))
    return false;
  return std::none_of(workspaces.begin(), workspaces.end(),
                      [&](const fs::path& w) { return path_at_or_under(p, w); });
}

bool host_ipc_or_system(const fs::path& p) {
  for (auto row : kHostOnlySystemPaths)
    if (path_at_or_under(p, std::string(row))) return true;
  auto parts = path_components(p);
  if (parts.size() >= 3 && parts[0] == "/" &&
      (parts[1] == "tmp" || (parts.size() >= 4 && parts[1] == "var" && parts[2] == "tmp"))) {
    const std::string& name = parts[1] == "tmp" ? parts[2] : parts[3];
    for (auto prefix : kHostSocketPrefixes)
      if (name.starts_with(prefix)) return true;
    if (socket_fallback_folder(name)) return true;
  }
  return false;
}

bool home_write_refused(const fs::path& p, const std::vector<fs::path>& homes,
                        const std::vector<fs::path>& workspaces) {
  if (std::none_of(homes.begin(), homes.end(), [&](const fs::path& h) { return path_at_or_under(p, h); }))
    return false;
  return std::none_of(workspaces.begin(), workspaces.end(),
                      [&](const fs::path& w) { return path_at_or_under(p, w); });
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
  for (const auto& home : homes) {
    if (!path_strictly_under(p, home)) continue;  // every row lies strictly below the home
    for (auto row : kCredentialHomePaths)
      if (path_at_or_under_joined(p, home, row)) return Severity::Credentials;
  }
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
  if (runs_on_host(p, homes)) return Severity::Config;
  if (host_ipc_or_system(p)) return Severity::BroadSystem;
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

// The home as given and, when different, with its links resolved.
std::vector<fs::path> homes_of(const std::optional<fs::path>& home, const PathResolver& resolve) {
  std::vector<fs::path> homes;
  if (home) {
    homes.push_back(*home);
    if (auto real_home = resolve(*home); real_home && !util::same_path(*real_home, *home))
      homes.push_back(*real_home);
  }
  return homes;
}

// A folder as given, lexically normalised and with its links resolved.
std::vector<fs::path> forms_of(const fs::path& p, const PathResolver& resolve) {
  std::vector<fs::path> forms{p, normalise_lexically(p)};
  if (auto real = resolve(p)) forms.push_back(*real);
  return forms;
}

Judged judge(const fs::path& p, const std::optional<fs::path>& home, const PathResolver& resolve) {
  Judged j{p, normalise_lexically(p), resolve(p), std::nullopt};
  const std::vector<fs::path> homes = homes_of(home, resolve);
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
  const std::vector<fs::path> workspaces = forms_of(workspace, resolve);
  for (const auto* entries : {&profile.fs_policy.reads, &profile.fs_policy.writes})
    for (const auto& entry : *entries) {
      auto p = resolve_policy_path(entry, workspace, home, config_dir);
      if (!p) continue;
      Judged j = judge(*p, home, resolve);
      if (j.sensitive) {
        offending.push_back(*j.sensitive);
        continue;
      }
      // A write entry in the home outside the workspace is bound from the
      // environment's own copy, at the place it names: the host's folder
      // is never written. One outside the home whose links lead into it
      // (a link in the workspace to ~/Documents) would write the host's.
      if (entries != &profile.fs_policy.writes || home_copy(j.normalised, homes_of(home, resolve), workspaces))
        continue;
      for (const fs::path* form : {&j.as_given, &j.normalised, j.resolved ? &*j.resolved : nullptr})
        if (form && home_write_refused(*form, homes_of(home, resolve), workspaces)) {
          offending.emplace_back(*form, Severity::Config);
          break;
        }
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
