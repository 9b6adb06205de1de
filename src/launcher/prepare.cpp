/*
 * Builds and edits the launch's argument vectors, checks where an executable comes from and makes
 * a secret for one profile. The functions share no state and don't call one another, so passing
 * results along is the caller's job: a name from generate_synthetic_secrets is redacted by
 * argv_preview only if the caller put it in `secret_names`. The splice edits its argument in
 * place, while the others return new values.
 */
#include "launcher/prepare.hpp"

#include <unistd.h>

#include "sandbox/path_ops.hpp"
#include "sandbox/policy_paths.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace holvik::launcher {

namespace fs = std::filesystem;
using sandbox::replace_all;

std::vector<std::string> expand_args(const std::vector<std::string>& args_template, const fs::path& workspace,
                                     std::string_view home, std::string_view project_id,
                                     std::string_view proxy_url) {
  std::vector<std::string> out;
  const std::string ws = util::lossy_utf8(workspace.native());
  for (const auto& item : args_template) {
    // The whole item goes, not just the placeholder: "--x={user_args}" leaves nothing behind. Kept
    // items map one to one, so a workspace path with spaces stays a single argument.
    if (item.find("{user_args}") != std::string::npos) continue;
    std::string v = replace_all(item, "{workspace}", ws);
    v = replace_all(v, "{home}", home);
    v = replace_all(v, "{project_id}", project_id);
    out.push_back(replace_all(v, "{proxy_url}", proxy_url));
  }
  return out;
}

std::vector<std::string> argv_preview(const std::vector<std::string>& argv, const std::set<std::string>& secret_names) {
  static constexpr std::string_view kRedacted = "<redacted>";
  std::vector<std::string> out;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string text = util::lossy_utf8(argv[i]);
    if (size_t eq = text.find('='); eq != std::string::npos) {
      std::string_view flag(text.data(), eq);
      // The name before the first '=' must match exactly; the flag stays readable and only its
      // value is hidden.
      if (flag == "--proxy-server" || flag == "--proxy-pac-url" || flag == "--header") {
        out.push_back(std::string(flag) + "=" + std::string(kRedacted));
        continue;
      }
    }
    out.push_back(text);
    if (text != "--setenv" || i + 1 >= argv.size()) continue;
    // Name and value are consumed here, so a value that itself reads "--setenv" is not taken for
    // another option. With TOKEN in `secret_names`, "--setenv TOKEN abc" becomes "--setenv TOKEN
    // <redacted>". A vector that ends early is shown as far as it goes.
    std::string name = util::lossy_utf8(argv[++i]);
    out.push_back(name);
    if (i + 1 >= argv.size()) break;
    ++i;
    bool secret = secret_names.count(name) > 0 || name == "HTTPS_PROXY" || name == "HTTP_PROXY";
    out.push_back(secret ? std::string(kRedacted) : util::lossy_utf8(argv[i]));
  }
  return out;
}

bool is_snap_provided(const fs::path& path) {
  using sandbox::path_at_or_under;
  if (path_at_or_under(path, "/snap/bin") || path_at_or_under(path, "/snap/core")) return true;
  if (util::same_path(path, "/usr/bin/snap") || util::same_path(path, "/snap/bin/snap")) return true;
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink fails on a path that is not a link, and it cuts long targets without an error, so a
  // completely filled buffer counts as cut. It adds no terminating null, hence the explicit length
  // below.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  fs::path target(std::string(buf, static_cast<size_t>(n)));
  if (target.is_relative()) {
    if (!path.has_parent_path()) return false;
    // A relative target counts from the folder holding the link, not from the current directory.
    target = path.parent_path() / target;
  }
  return path_at_or_under(target, "/snap");
}

std::string snap_alternative_hint(std::string_view id) {
  if (id == "vs-code" || id == "vscode")
    return "Install from the Microsoft apt repo instead:\n"
           "  sudo snap remove code\n"
           "  wget -qO- https://packages.microsoft.com/keys/microsoft.asc | gpg --dearmor | sudo tee "
           "/usr/share/keyrings/microsoft.gpg >/dev/null\n"
           "  echo 'deb [arch=amd64 signed-by=/usr/share/keyrings/microsoft.gpg] "
           "https://packages.microsoft.com/repos/code stable main' | sudo tee /etc/apt/sources.list.d/vscode.list\n"
           "  sudo apt update && sudo apt install code";
  if (id == "cursor") return "Install Cursor's .deb from https://www.cursor.com/downloads (never shipped as snap)";
  if (id == "browser")
    return "Install a non-snap browser:\n"
           "  Chrome: .deb from https://dl.google.com/linux/direct/google-chrome-stable_current_amd64.deb\n"
           "  Brave: .deb from https://brave.com/linux/\n"
           "  Chromium: AppImage from https://github.com/ivan-hc/Chromium-Web-Browser-appimage/releases";
  if (id == "firefox")
    return "Install the Mozilla .deb instead:\n"
           "  sudo snap remove firefox\n"
           "  see https://support.mozilla.org/kb/install-firefox-linux for the repo setup";
  return "Install this tool via its native .deb / .rpm / AppImage / upstream tarball instead of snap. snap-confine "
         "and flatpak-bwrap can't nest inside holvik's sandbox — see SNAP-INVESTIGATION.md in the holvik repo.";
}

std::map<std::string, std::string> generate_synthetic_secrets(std::string_view profile_id) {
  if (profile_id != "jupyter-lab") return {};
  return {{"JUPYTER_TOKEN", util::random_token()}};
}

void splice_before_bwrap_terminator(sandbox::bubblewrap::BwrapArgs& args, const std::vector<std::string>& extra) {
  if (extra.empty()) return;
  size_t at = args.terminator;
  // A vector not made by render (no terminator where it says): the options
  // go at the end, as for a vector without one.
  if (at >= args.argv.size() || args.argv[at] != "--") at = args.argv.size();
  args.argv.insert(args.argv.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
  // Keeps the index on "--": with it at 5 and two extras, it moves to 7, and a later splice lands
  // after this one. Without a terminator it becomes the vector's size, so the next splice appends
  // again.
  args.terminator = at + extra.size();
}

}  // namespace holvik::launcher
