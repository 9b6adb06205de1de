#include "sandbox/minimal.hpp"

#include <cstdlib>
#include <system_error>

#include "sandbox/bubblewrap.hpp"
#include "process/find.hpp"
#include "sandbox/path_ops.hpp"
#include "sandbox/trust.hpp"
#include "util/text.hpp"

namespace holvik::sandbox {

namespace fs = std::filesystem;

namespace {

// What any dynamically linked program or script interpreter needs.
constexpr const char* kSystem[] = {"/usr",        "/lib",          "/lib32",           "/lib64",   "/bin",
                                   "/sbin",       "/etc/alternatives", "/etc/ld.so.cache", "/etc/ssl",
                                   "/etc/passwd", "/etc/group",    "/etc/nsswitch.conf", "/opt"};

// The folders an executable needs: where it is named and where its links
// lead, and the install root above a "bin" folder unless that is a
// home-wide, secret or system folder.
std::vector<fs::path> own_folders(const fs::path& executable) {
  std::vector<fs::path> homes;
  if (const char* h = std::getenv("HOME"); h && *h == '/') homes.emplace_back(h);
  std::vector<fs::path> out;
  auto add = [&](const fs::path& dir) {
    if (dir.empty() || !dir.is_absolute() || util::same_path(dir, "/")) return;
    for (const auto& f : out)
      if (util::same_path(f, dir)) return;
    out.push_back(dir);
  };
  std::error_code ec;
  fs::path real = fs::canonical(executable, ec);
  for (const fs::path& exe : {normalise_lexically(executable), ec ? fs::path() : real}) {
    if (exe.empty()) continue;
    fs::path dir = exe.parent_path();
    add(dir);
    if (dir.filename() == "bin") {
      auto s = trust::classify(dir.parent_path(), homes);
      if (!s || *s == severity::Severity::Config) add(dir.parent_path());
    }
  }
  return out;
}

}  // namespace

MinimalRun minimal_sandbox_run(const fs::path& bwrap, const fs::path& executable, const std::vector<std::string>& args,
                               const std::optional<fs::path>& home, const std::vector<std::string>& options) {
  fs::path fake_home = home && home->is_absolute() ? normalise_lexically(*home) : fs::path("/home/sandbox");
  MinimalRun run;
  auto& v = run.argv;
  v = {bwrap.native(), "--die-with-parent", "--unshare-all", "--unshare-user", "--disable-userns",
       "--new-session", "--cap-drop", "ALL", "--clearenv", "--proc", "/proc", "--dev", "/dev",
       "--tmpfs", "/tmp", "--tmpfs", "/var/tmp"};
  for (const char* p : kSystem) v.insert(v.end(), {"--ro-bind-try", p, p});
  v.insert(v.end(), {"--tmpfs", fake_home.native()});
  // The executable's own folder, where it is named and where its links
  // lead (a script next to its interpreter, a link into a package), and
  // the install root above a "bin" folder when it is no home-wide folder.
  for (const auto& f : own_folders(executable)) v.insert(v.end(), {"--ro-bind-try", f.native(), f.native()});
  v.insert(v.end(), {"--setenv", "PATH", bubblewrap::kSandboxPath, "--setenv", "HOME", fake_home.native(),
                     "--setenv", "LANG", bubblewrap::kLangFallback, "--setenv", "TERM", "dumb", "--chdir", "/"});
  v.insert(v.end(), options.begin(), options.end());
  v.insert(v.end(), {"--", executable.native()});
  v.insert(v.end(), args.begin(), args.end());
  run.env = {std::string("PATH=") + bubblewrap::kSandboxPath};
  return run;
}

std::optional<fs::path> find_bwrap() {
  const char* path = std::getenv("PATH");
  return process::find_on_path("bwrap", path ? path : "");
}

}  // namespace holvik::sandbox
