// The trust check of profile paths: tiers, the classification table, the
// refusal text, and entries whose text hides where they lead.
#include "sandbox/trust.hpp"

#include <gtest/gtest.h>

#include "sandbox/fake_host.hpp"

namespace holvik {
namespace {

namespace fs = std::filesystem;
using sandbox::severity::Severity;
using sandbox::trust::check_launch_trust;
using sandbox::trust::PathResolver;

// Sets the tier whose paths are judged; a built-in profile would pass whatever it lists. The id
// turns up again in the refusal text.
profile::Profile user_profile(std::vector<std::string> reads, std::vector<std::string> writes = {}) {
  profile::Profile p;
  p.id = "mine";
  p.trust_tier = profile::TrustTier::UserAuthored;
  p.fs_policy.reads = std::move(reads);
  p.fs_policy.writes = std::move(writes);
  return p;
}

struct Trust : ::testing::Test {
  testing::FakeHost host;
  // Asks the fake host at the time of the check, so folders and links that a test adds later are
  // seen. It captures the fixture, which therefore has to outlive each call.
  PathResolver resolve = [this](const fs::path& p) { return host.canonical(p); };
  std::optional<fs::path> home = fs::path("/home/u");

  // Judges one read entry with /home/u/proj as the workspace. No value means the launch is
  // allowed, which covers harmless entries as well as those that resolve to nothing.
  std::optional<Severity> verdict(const std::string& entry) {
    auto r = check_launch_trust(user_profile({entry}), home, "/home/u/proj", fs::path("/home/u/.config"), resolve);
    if (r.ok()) return std::nullopt;
    // An entry may be refused for its text and for where it leads, but it must be reported once.
    EXPECT_EQ(r.error().offending.size(), 1u) << entry;
    // The check above does not stop the test, so at() is used: it throws on an empty list where an
    // index would read past the end.
    return r.error().offending.at(0).second;
  }
};

// An entry is judged by its text and by the place it resolves to, and either can refuse it. For
// "/home/u/proj/../../../" the three steps up take away proj, u and home, which leaves "/" and so
// AllFiles. The table also pairs neighbours: .config/nvim is refused, .config/some-tool is not, so
// a broad parent does not condemn everything below it.
TEST_F(Trust, ClassificationTable) {
  host.dir("/home/u/proj").dir("/home/u/.ssh").link("/home/u/proj/keys", "/home/u/.ssh");
  // The relative target is read from the link's own folder: /home/u/proj/up leads to /home/u, so
  // "{workspace}/up" is judged as the home itself.
  host.link("/home/u/proj/up", "..").dir("/etc/ssh").link("/home/u/proj/etc", "/etc");
  struct Row {
    std::string entry;
    std::optional<Severity> expected;
  } rows[] = {
      {"/", Severity::AllFiles},
      {"*", std::nullopt},  // relative: resolves to nothing
      {"~/.ssh", Severity::Credentials},
      {"{home}/.ssh/id_ed25519", Severity::Credentials},
      {"{home}/.config", Severity::BroadHome},
      {"{home}/.config/", Severity::BroadHome},
      {"{home}/.config/nvim", Severity::Config},
      {"{home}/.config/some-tool", std::nullopt},
      {"~/", Severity::BroadHome},
      {"{home}/.local/share", Severity::BroadHome},
      {"{home}/.local/share/keyrings/login.keyring", Severity::Credentials},
      {"{home}/.cargo/credentials.toml", Severity::Credentials},
      {"{home}/Library/Application Support/com.apple.TCC", Severity::Credentials},
      {"/etc", Severity::BroadSystem},
      {"/etc/ssh", Severity::Credentials},
      {"/etc/ssh/sshd_config", Severity::Credentials},
      {"/root", Severity::Credentials},
      {"/var", Severity::BroadSystem},
      {"/usr/share", std::nullopt},
      {"relative/path", std::nullopt},
      {"{project_id}", std::nullopt},
      // Hidden by text, found by form:
      {"/etc/", Severity::BroadSystem},
      {"/etc/.", Severity::BroadSystem},
      {"{workspace}/../.ssh", Severity::Credentials},
      {"{workspace}/keys", Severity::Credentials},
      {"{workspace}/keys/id_rsa", std::nullopt},  // does not exist: only its text counts, and that is harmless
      {"{workspace}/up", Severity::BroadHome},
      {"{workspace}/etc", Severity::BroadSystem},
      {"/home/u/proj/../../../", Severity::AllFiles},
      // Places the host runs or trusts, secret stores, host-only doors.
      {"{home}/.bashrc", Severity::Config},
      {"~/.profile", Severity::Config},
      {"{home}/.local/bin", Severity::Config},
      {"{home}/.local/bin/git", Severity::Config},
      {"{home}/.config/autostart", Severity::Config},
      {"{home}/.config/systemd/user", Severity::Config},
      {"{home}/.local/share/applications/x.desktop", Severity::Config},
      {"{home}/.mozilla", Severity::Credentials},
      {"{home}/.password-store", Severity::Credentials},
      {"{home}/.config/google-chrome", Severity::Credentials},
      {"{home}/.cargo/credentials", Severity::Credentials},
      {"{home}/.local/share/holvik-desktop", Severity::Credentials},
      {"~/.vault-token", Severity::Credentials},
      {"{home}/.local/share/dbus-1/services/org.freedesktop.Notifications.service", Severity::Config},
      {"~/.bash_aliases", Severity::Config},
      {"~/.local/share/bash-completion/completions/git", Severity::Config},
      {"~/.vimrc", Severity::Config},
      {"~/.tmux.conf", Severity::Config},
      {"~/.Xresources", Severity::Config},
      {"~/.Xdefaults-myhost", Severity::Config},
      {"~/.emacs.d/init.el", Severity::Config},
      {"~/.emacs", Severity::Config},
      {"~/.gdbinit", Severity::Config},
      {"~/.psqlrc", Severity::Config},
      {"~/.mailcap", Severity::Config},
      {"~/.config/mimeapps.list", Severity::Config},
      {"~/.local/share/flatpak/exports", Severity::Config},
      {"~/.config/autostart-scripts/run.sh", Severity::Config},
      {"~/.config/plasma-workspace/env/x.sh", Severity::Config},
      {"~/.X11-notes", std::nullopt},
      {"/tmp/tmux-1000", Severity::BroadSystem},
      {"/tmp/tmux-1000/default", Severity::BroadSystem},
      {"/tmp/.X11-unix/X0", Severity::BroadSystem},
      {"/tmp/build-output", std::nullopt},
      {"/sys", Severity::BroadSystem},
      {"/sys/class/net", Severity::BroadSystem},
      {"/var/lib/docker", Severity::BroadSystem},
      {"/run/user/1000/gnupg", Severity::BroadSystem},
      // A placeholder glued to more text names nothing (not bound either):
      // "{workspace}../x" would otherwise reach a sibling of the workspace.
      {"{workspace}../proj-b", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(verdict(r.entry), r.expected) << r.entry;
}

TEST_F(Trust, WritesInTheHomeGetACopyUnlessTheTablesRefuse) {
  // A write entry in the home outside the workspace is bound from the
  // environment's own copy of the folder, so only the tables refuse one; a
  // link that leads from outside the home into it would write the host's
  // folder and is refused.
  host.dir("/home/u/proj").dir("/home/u/Documents").link("/home/u/proj/docs", "/home/u/Documents");
  // The link up stays inside the home and its own place is in the home too, unlike docs, which
  // starts in the workspace. That difference is why one is allowed and the other refused although
  // both end in a home folder.
  host.dir("/home/u/Music").dir("/home/u/.cache/tool").link("/home/u/.cache/tool/up", "/home/u/Music");
  struct Row {
    std::string entry;
    // The verdict when the entry is listed under writes; no value means it is allowed.
    std::optional<Severity> as_write;
  } rows[] = {
      {"~/.cache/tool", std::nullopt},
      {"{home}/.local/state/tool", std::nullopt},
      {"{workspace}/build", std::nullopt},
      {"/tmp/build-output", std::nullopt},
      {"/home/u/proj", std::nullopt},
      {"~/Documents", std::nullopt},
      {"~/.local/share/tool", std::nullopt},
      {"~/.config/tool", std::nullopt},
      {"{config_dir}/tool", std::nullopt},
      {"{workspace}/../proj-b", std::nullopt},
      {"~/.cache/tool/up", std::nullopt},        // the copy is mounted at the link's place
      {"{workspace}/docs", Severity::Config},    // a link out of the workspace into the home
      {"~/.cache/../.bashrc", Severity::Config},
      {"~/.config/autostart", Severity::Config},
      {"~/.config/autostart/x.desktop", Severity::Config},
      {"/tmp/holvik-1000", Severity::BroadSystem},
      {"/tmp/holvik-1000/holvik.sock", Severity::BroadSystem},
      // Our socket's folder however it is spelled.
      {"/tmp//holvik-1000", Severity::BroadSystem},
      {"/tmp/./holvik-1000/", Severity::BroadSystem},
      {"/tmp/../tmp/holvik-1000", Severity::BroadSystem},
      {"/var/../tmp/holvik-1000/x", Severity::BroadSystem},
      // A parent of refused places is refused itself, never a copy.
      {"~/.config", Severity::BroadHome},
      {"~/.local/", Severity::BroadHome},
      {"~/.config/autostart/..", Severity::Config},  // as written, it names the refused place
      {"/tmp/holvik-desktop-1000/crashes", Severity::BroadSystem},
      {"~/.cache", Severity::BroadHome},
      {"~/.cache/holvik-desktop", Severity::Credentials},
      {"~/.local/share/dbus-1/services", Severity::Config},
  };
  for (const auto& r : rows) {
    // The entry goes in as a write with no reads beside it. The verdict helper fills in reads, so
    // it cannot be used here.
    auto res = check_launch_trust(user_profile({}, {r.entry}), home, "/home/u/proj", fs::path("/home/u/.config"), resolve);
    std::optional<Severity> got;
    // With one entry in the profile, the first offence is that entry's.
    if (!res.ok()) got = res.error().offending.at(0).second;
    EXPECT_EQ(got, r.as_write) << r.entry;
  }
  // The same folders listed as reads are allowed too.
  EXPECT_EQ(verdict("~/Documents"), std::nullopt);
  EXPECT_EQ(verdict("~/.local/share/tool"), std::nullopt);
}

TEST_F(Trust, LinkedHomeIsRecognised) {
  // The home folder itself is reached through a link: its credential
  // stores count under both names.
  host.dir("/data/u/.aws").dir("/data/u/proj").link("/home/u", "/data/u").link("/data/u/proj/cloud", "../.aws");
  // The workspace path /home/u/proj/cloud goes through two links: /home/u becomes /data/u, then
  // cloud leads to ../.aws, giving /data/u/.aws. That does not start with /home/u, so it is found
  // to be a credential store only if the home is resolved as well.
  EXPECT_EQ(verdict("{workspace}/cloud"), Severity::Credentials);
  // Here the text never mentions the home as the caller names it, so the match rests on the
  // resolved home alone.
  EXPECT_EQ(verdict("/data/u/.aws"), Severity::Credentials);
}

// The tier is looked at before the paths. Built-in profiles pass without a path check, tiers that
// are not supported are refused with their own text, and a user's own profile needs a home to be
// judged against.
TEST_F(Trust, TiersAndMissingHome) {
  auto p = user_profile({"/"});
  p.trust_tier = profile::TrustTier::BuiltIn;
  // The entry "/" would be AllFiles in a user's profile.
  EXPECT_TRUE(check_launch_trust(p, home, "/w", std::nullopt, resolve).ok());
  struct Row {
    // A raw number, so that a tier value with no name can be tried: 200 has to be refused with the
    // same text as 3, not let through as unknown.
    uint8_t tier;
    std::string message;
  } rows[] = {
      {1, "Marketplace-signed profiles (Tier-2) are not supported in v0.0.3 — the marketplace + "
          "signature-verification pipeline ships in v0.0.4."},
      {3, "Imported-unsigned profiles (Tier-4) are not supported in v0.0.3 — the trust-tier UI for imported "
          "profiles ships in v0.0.4."},
      {200, "Imported-unsigned profiles (Tier-4) are not supported in v0.0.3 — the trust-tier UI for imported "
            "profiles ships in v0.0.4."},
  };
  for (const auto& r : rows) {
    p.trust_tier = static_cast<profile::TrustTier>(r.tier);
    auto res = check_launch_trust(p, home, "/w", std::nullopt, resolve);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message, r.message);
    // An empty list tells a refusal of the tier from a refusal of paths, even though this profile
    // does list "/".
    EXPECT_TRUE(res.error().offending.empty());
  }
  // Even a profile with no entries is refused without a home. The refusal does not depend on what
  // is listed, so a missing home cannot be mistaken for a clean result.
  auto empty = user_profile({});
  auto res = check_launch_trust(empty, std::nullopt, "/w", std::nullopt, resolve);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message, "Cannot classify profile paths — $HOME is unset.");
}

// Fixes the wording, the order and the cut-off of the refusal. Reads come before writes, each in
// the order of the profile, and paths are shown expanded, so "~/.ssh" appears as /home/u/.ssh.
TEST_F(Trust, MessageListsFiveAndCountsTheRest) {
  auto p = user_profile({"~/.ssh", "/etc", "/", "~/.aws", "~/.config", "{config_dir}/gh"}, {"~/.ssh"});
  auto res = check_launch_trust(p, home, "/w", fs::path("/home/u/.config"), resolve);
  ASSERT_FALSE(res.ok());
  // Six reads and one write. ~/.ssh is in both lists and counts twice, so repeated paths are not
  // merged.
  EXPECT_EQ(res.error().offending.size(), 7u);
  EXPECT_EQ(res.error().offending.back(), std::make_pair(fs::path("/home/u/.ssh"), Severity::Credentials));
  // Five of the seven offences are listed, and the remaining two, the gh folder and the write, are
  // just counted.
  EXPECT_EQ(res.error().message,
            "Profile `mine` declares paths in security-sensitive locations. User-authored profiles can't auto-grant "
            "these in v0.0.3 — the per-env trust UI ships in v0.0.4. Offending paths:\n"
            "  - /home/u/.ssh (Credentials)\n  - /etc (BroadSystem)\n  - / (AllFiles)\n"
            "  - /home/u/.aws (Credentials)\n  - /home/u/.config (BroadHome)\n  …and 2 more\n\n"
            "Workaround: edit the YAML to remove or narrow these entries.");
  // {config_dir} is judged against the directory the caller passes.
  auto other = check_launch_trust(user_profile({"{config_dir}/gh"}), home, "/w", fs::path("/srv/cfg"), resolve);
  // The same entry is among the offences above, where the config folder is /home/u/.config. Here
  // it becomes /srv/cfg/gh, which lies outside the home and matches nothing in the tables.
  EXPECT_TRUE(other.ok());
}

}  // namespace
}  // namespace holvik
