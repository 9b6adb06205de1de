// Whatever paths, links and folders a user-written profile and an
// environment bring, the sandbox plan never mounts a credential store, the
// root, host /proc or the runtime directory, never covers the sandbox's own
// /tmp, /var/tmp, /proc or /dev, masks every credential store that a
// broader bind brings in, and keeps read-only folders read-only. It binds
// nothing by name but devices (every other source is an opened descriptor,
// each handed over once on its own number), never binds writable a folder
// the host runs from (login files, ~/.local/bin, toolchains), and re-binds
// read-only such a folder inside a writable bind.
//
// Input: lines. "r P" read entry, "w P" write entry, "o P" read-only
// folder, "e P" extra folder, "f P" read-write framework bind, "g P"
// read-only and "n P" per-environment framework bind, "b" a built-in
// profile, "l P>T" a symbolic link at P (under /home/u or /srv) pointing to
// T, "v N=V" a profile variable. The first line is the workspace.
// sources: src/sandbox/bubblewrap.cpp src/sandbox/planner_folders.cpp src/sandbox/install_root.cpp src/sandbox/git_controls.cpp src/sandbox/git_includes.cpp src/sandbox/path_ops.cpp src/sandbox/policy_paths.cpp src/sandbox/trust.cpp src/sandbox/severity.cpp src/sandbox/machine_id.cpp src/sandbox/private_key.cpp src/sandbox/mirror_record.cpp src/sandbox/host.cpp src/sandbox/folder_check.cpp src/sandbox/landlock.cpp src/sandbox/x11.cpp src/sandbox/startup_files.cpp src/state/dirs.cpp src/util/unique_fd.cpp src/profile/yaml_reader.cpp src/profile/yaml_writer.cpp src/profile/profile.cpp src/profile/loader.cpp src/profile/pattern.cpp src/profile/views.cpp src/state/read_file.cpp src/util/format.cpp src/util/text.cpp src/util/strict_json.cpp
// packages: yaml-cpp re2
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "uuid_with_panic.hpp"

#include "../tests/sandbox/fake_host.hpp"
#include "sandbox/bubblewrap.hpp"
#include "sandbox/trust.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
namespace bw = holvik::sandbox::bubblewrap;
using holvik::sandbox::path_at_or_under;
using holvik::sandbox::path_strictly_under;
using Kind = bw::Op::Kind;

namespace {

// Names the broken rule, so a reproducer says which one it breaks.
[[noreturn]] void fail_at(int line) {
  std::fprintf(stderr, "sandbox plan invariant broken at fuzz/sandbox_plan.cpp:%d\n", line);
  std::abort();
}
#define fail() fail_at(__LINE__)

bool is_mount(const bw::Op& o) {
  return o.kind == Kind::Bind || o.kind == Kind::RoBind || o.kind == Kind::DevBind || o.kind == Kind::BindFd ||
         o.kind == Kind::RoBindFd;
}
bool is_read_only_mount(const bw::Op& o) { return o.kind == Kind::RoBind || o.kind == Kind::RoBindFd; }

// Whether `inner`, brought in by the bind ops[i] of src at dest, is bound
// read-only again at the place it shows up, by a later op.
bool bound_read_only_after(const bw::SandboxPlan& plan, size_t i, const fs::path& src, const fs::path& dest,
                           const fs::path& inner) {
  fs::path at = dest / holvik::sandbox::remainder_under(inner, src);
  for (size_t j = i + 1; j < plan.ops.size(); ++j)
    if (is_read_only_mount(plan.ops[j]) && holvik::util::same_path(plan.ops[j].b, at)) return true;
  return false;
}

bool names_a_credential_store(const std::string& arg) {
  fs::path p = arg;
  if (arg.rfind("~/", 0) == 0) p = fs::path("/home/u") / arg.substr(2);
  for (const auto& c : holvik::sandbox::trust::credential_locations(fs::path("/home/u")))
    if (path_at_or_under(p.lexically_normal(), c)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  holvik::testing::FakeHost host;
  host.var("HOME", "/home/u").var("USER", "u");
  host.file("/home/u/.ssh/id").file("/home/u/.cargo/credentials.toml").dir("/home/u/.local/share/keyrings");
  host.file("/home/u/.local/bin/tool").file("/home/u/.config/holvik-desktop/environments.json");
  host.dir("/home/u/proj/ro/sub").dir("/srv/data").file("/etc/shadow").dir("/etc/ssh").file("/tmp/x.sock");
  host.file("/run/user/1000/bus").dir("/proc/1").dir("/dev/dri").dir("/usr/bin").dir("/var/tmp").dir("/root");
  host.file("/home/u/.bashrc").dir("/home/u/.config/autostart").dir("/home/u/.local/lib/python3/site-packages");
  host.dir("/home/u/.gradle/init.d").file("/home/u/.m2/settings.xml").dir("/home/u/.nvm/versions");

  holvik::profile::Profile prof;
  prof.trust_tier = holvik::profile::TrustTier::UserAuthored;
  prof.launch.cli_tool = true;
  fs::path workspace = "/home/u/proj";
  std::vector<fs::path> extra, readonly;
  std::vector<holvik::frameworks::FrameworkBind> fw;
  std::istringstream lines(text);
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    if (first) {
      first = false;
      if (!line.empty() && line[0] == '/') workspace = line;
      continue;
    }
    if (line == "b") prof.trust_tier = holvik::profile::TrustTier::BuiltIn;
    if (line.size() < 2) continue;
    std::string arg = line.substr(2);
    switch (line[0]) {
      case 'r': prof.fs_policy.reads.push_back(arg); break;
      case 'w': prof.fs_policy.writes.push_back(arg); break;
      case 'o': readonly.push_back(arg); break;
      case 'e': extra.push_back(arg); break;
      // Framework binds come from the fixed catalogue, whose few rows that
      // name a credential store (cloud command-line tools) are off until the
      // user turns them on knowing it: model the rest.
      case 'f':
        if (!names_a_credential_store(arg)) fw.push_back(holvik::frameworks::FrameworkBind::rw(arg));
        break;
      case 'g':
        if (!names_a_credential_store(arg)) fw.push_back(holvik::frameworks::FrameworkBind::ro(arg));
        break;
      // Likewise an environment's copy of a place inside a store (a cloud
      // tool's cache): such a copy followed by a broader bind of a folder
      // holding the store is not masked again, which no catalogue row does.
      case 'n':
        if (!names_a_credential_store(arg)) fw.push_back(holvik::frameworks::FrameworkBind::env(arg));
        break;
      case 'v': {
        auto eq = arg.find('=');
        if (eq != std::string::npos) prof.launch.env.extra[arg.substr(0, eq)] = arg.substr(eq + 1);
        break;
      }
      case 'l': {
        auto gt = arg.find('>');
        if (gt == std::string::npos) break;
        std::string at = arg.substr(0, gt);
        if ((path_strictly_under(at, "/home/u") || path_strictly_under(at, "/srv")) && at.find("..") == std::string::npos &&
            !host.exists(at))
          host.link(at, arg.substr(gt + 1));
        break;
      }
      default: break;
    }
  }
  // Built-in profiles are trusted with what they name (their own folders
  // may be credential stores), and they come through the profile reader,
  // which refuses "." and ".." components: model them as it gives them.
  if (prof.trust_tier == holvik::profile::TrustTier::BuiltIn)
    for (auto* list : {&prof.fs_policy.reads, &prof.fs_policy.writes})
      std::erase_if(*list, [](const std::string& e) {
        for (const auto& part : fs::path(e))
          if (part == "." || part == "..") return true;
        return false;
      });
  bw::BwrapSpec spec{prof,     workspace, "/home/u/.local/bin/tool", {}, {}, "127.0.0.1", 1, "t", extra, readonly, fw,
                     std::nullopt, nullptr, std::nullopt, std::nullopt, false};
  bw::SandboxPlan plan = bw::plan_sandbox(spec, host);
  bw::BwrapArgs args = bw::render(plan);
  if (args.terminator >= args.argv.size() || args.argv[args.terminator] != "--") fail();

  const std::vector<fs::path> credentials = holvik::sandbox::trust::credential_locations(fs::path("/home/u"));
  const std::vector<fs::path> host_runs = holvik::sandbox::trust::host_run_locations(fs::path("/home/u"));
  const fs::path own = "/home/u/.config/holvik-desktop";
  std::vector<bool> handed(plan.sources.size(), false);
  for (size_t i = 0; i < plan.ops.size(); ++i) {
    const bw::Op& o = plan.ops[i];
    if (o.kind == Kind::SetEnv && (o.a.empty() || o.a.find('=') != std::string::npos)) fail();
    if (!is_mount(o)) continue;
    // Nothing by name but devices; each opened source on its own number,
    // once, and it is the object the op names.
    if (o.kind == Kind::Bind || o.kind == Kind::RoBind) fail();
    if (o.kind == Kind::BindFd || o.kind == Kind::RoBindFd) {
      size_t n = static_cast<size_t>(std::atol(o.c.c_str()) - bw::kFirstSourceFd);
      if (n >= plan.sources.size() || handed[n] || plan.sources[n].target != std::atoi(o.c.c_str())) fail();
      if (!holvik::util::same_path(plan.sources[n].source, o.a)) fail();
      handed[n] = true;
    }
    fs::path src = o.a, dest = o.b;
    if (src == "/home/u/.config/ephemeral/empty") continue;  // the mask itself
    // Never a writable bind of a place the host runs from; one that holds
    // such a place is followed by a read-only bind of it.
    if (o.kind == Kind::BindFd)
      for (const auto& place : host_runs) {
        auto real = host.canonical(place);
        if (!real) continue;
        if (path_at_or_under(src, *real)) fail();
        if (path_strictly_under(*real, src) && !bound_read_only_after(plan, i, src, dest, *real)) fail();
      }
    for (const fs::path& p : {src, dest}) {
      if (holvik::util::same_path(p, "/")) fail();
      for (const char* owned : {"/tmp", "/var/tmp", "/proc", "/dev", "/run/user/1000"})
        if (path_at_or_under(owned, p)) fail();
      if (path_at_or_under(p, "/proc") || path_at_or_under(p, "/run")) fail();
      if (path_at_or_under(p, own)) fail();
    }
    for (const auto& c : credentials) {
      auto real = host.canonical(c);
      if (real && path_at_or_under(src, *real)) fail();
      // A broader bind that brings a credential store in is followed by a
      // mask at the place it shows up: a tmpfs, our empty file, or the
      // environment's own copy of that place.
      if (real && path_strictly_under(*real, src)) {
        fs::path at = dest / holvik::sandbox::remainder_under(*real, src);
        bool masked = false;
        for (size_t j = i + 1; j < plan.ops.size(); ++j) {
          const bw::Op& m = plan.ops[j];
          if ((m.kind == Kind::Tmpfs && holvik::util::same_path(m.a, at)) ||
              (is_read_only_mount(m) && holvik::util::same_path(m.b, at) && m.a == "/home/u/.config/ephemeral/empty") ||
              (is_mount(m) && holvik::util::same_path(m.b, at) && path_strictly_under(m.a, "/home/u/.config/ephemeral/env")))
            masked = true;
        }
        if (!masked) fail();
      }
    }
    // Read-only folders stay read-only: a writable bind never reaches into
    // one, and one that holds one is followed by a read-only bind of it.
    if (o.kind != Kind::BindFd) continue;
    // The environment's own copy of a home place writes nothing of the
    // host's, wherever it shows up.
    if (path_strictly_under(src, "/home/u/.config/ephemeral/env")) continue;
    for (const auto& r : readonly) {
      auto real = host.canonical(r);
      // Inside the program's own state or a credential store a folder is
      // masked (checked above), not re-bound. The root is never bound, so
      // a read-only "/" holds nothing the sandbox sees.
      if (!real || path_at_or_under(*real, own) || holvik::util::same_path(*real, "/")) continue;
      if (std::any_of(credentials.begin(), credentials.end(), [&](const fs::path& c) {
            auto store = host.canonical(c);
            return store && path_at_or_under(*real, *store);
          }))
        continue;
      if (path_at_or_under(src, *real)) fail();
      if (path_strictly_under(*real, src) && !bound_read_only_after(plan, i, src, dest, *real)) fail();
    }
  }
  for (bool h : handed)
    if (!h) fail();  // an opened source no op hands over
  return 0;
}
