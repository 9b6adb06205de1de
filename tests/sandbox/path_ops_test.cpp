// The component comparisons that read paths in place, held to a plain
// split of the paths, and link resolution in one lookup held to
// realpath's answers on a real file system.
#include "sandbox/path_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "sandbox/host.hpp"

namespace holvik {
namespace {

namespace fs = std::filesystem;

// A path's components, split the plain way: "/" first for an absolute
// path, empty ones and "." left out.
std::vector<std::string> split(const std::string& p) {
  std::vector<std::string> out;
  if (!p.empty() && p[0] == '/') out.push_back("/");
  std::string part;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') {
      part += p[i];
      continue;
    }
    if (!part.empty() && part != ".") out.push_back(part);
    part.clear();
  }
  return out;
}

// p at or under base, said with the component lists.
long reference_depth(const fs::path& p, const fs::path& base) {
  auto cp = split(p.native()), cb = split(base.native());
  if (cb.size() > cp.size() || !std::equal(cb.begin(), cb.end(), cp.begin())) return -1;
  return static_cast<long>(cp.size() - cb.size());
}

TEST(PathOps, ComparisonsAgreeWithTheComponentLists) {
  const std::vector<std::string> paths = {"/",        "//",        "/home",      "/home/",      "/home//u",  "/home/u",
                                          "/home/u/", "/home/./u", "/home/u/..", "/home/u/.ssh", "/home/uu", "home/u",
                                          "./home/u", "",          ".",          "/home/u/.ssh/id", "u/.ssh", "/.ssh"};
  for (const auto& p : paths) {
    EXPECT_EQ(sandbox::path_components(p), split(p)) << p;
    for (const auto& base : paths) {
      const long depth = reference_depth(p, base);
      EXPECT_EQ(sandbox::path_at_or_under(p, base), depth >= 0) << p << " | " << base;
      EXPECT_EQ(sandbox::path_strictly_under(p, base), depth > 0) << p << " | " << base;
      for (const char* tail : {".ssh", ".ssh/", "./.ssh", ".config/git", "/etc", "", "."})
        EXPECT_EQ(sandbox::path_at_or_under_joined(p, base, tail), sandbox::path_at_or_under(p, fs::path(base) / tail))
            << p << " | " << base << " | " << tail;
    }
  }
}

// "." dropped and ".." taken back the plain way; "/.." is "/", a relative
// path keeps its leading "..", nothing at all is ".".
std::string reference_normal(const std::string& p) {
  auto parts = split(p);
  const bool absolute = !parts.empty() && parts[0] == "/";
  std::vector<std::string> kept;
  for (size_t i = absolute ? 1 : 0; i < parts.size(); ++i) {
    if (parts[i] == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
      continue;
    }
    if (parts[i] == ".." && absolute) continue;
    kept.push_back(parts[i]);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  return out.empty() ? "." : out;
}

// Paths already in normal form are returned as they are, without the
// split: the shortcut must agree with the split on every form.
TEST(PathOps, NormalFormAgreesWithThePlainSplit) {
  for (const std::string p :
       {"", ".", "..", "/", "//", "/.", "/..", "/a", "/a/", "/a//b", "/a/./b", "/a/../b", "/a/b/..", "a", "a/",
        "a/b", "./a", "../a", "a/..", "a/../..", "/a/b/c", "/.a/..b/...", "/a/.", "a/b/./c", "/..a", "/a..", "/a/b/"})
    EXPECT_EQ(sandbox::normalise_lexically(p).native(), reference_normal(p)) << p;
}

TEST(PathOps, LinksResolveAsRealpathResolvesThem) {
  char tmpl[] = "/tmp/holvik-resolve-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "a/b");
  std::ofstream(root / "a/b/file") << "x";
  std::ofstream(root / "a/named (deleted)") << "x";  // the kernel's own suffix, in a real name
  fs::create_symlink("a/b", root / "link");
  fs::create_symlink(root / "link", root / "chain");
  fs::create_symlink("missing", root / "dangling");
  fs::create_symlink("loop", root / "loop");
  fs::create_directories(root / "closed/inner");
  const std::vector<fs::path> cases = {root / "a/b/file", root / "link/file", root / "chain/../b", root / "a/./b//",
                                       root / "a/named (deleted)", root / "missing", root / "dangling", root / "loop",
                                       root / "a/b/file/x", "relative-from-cwd", root / "closed/inner",
                                       // ".." after a real folder, after a file, after a link (which a
                                       // reading of the names alone would get wrong); the root itself.
                                       root / "a/b/../b/file", root / "a/b/file/..", root / "link/../b", "/"};
  const fs::path cwd = fs::current_path();
  fs::current_path(root / "a");
  std::ofstream("relative-from-cwd") << "x";
  ::chmod((root / "closed").c_str(), 0);  // no search: both fail the same way, even as root below
  for (const auto& p : cases) {
    std::error_code ec;
    fs::path expected = fs::canonical(p, ec);
    auto got = sandbox::resolve_links(p);
    if (ec)
      EXPECT_FALSE(got) << p << " -> " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("(none)"), expected) << p;
  }
  ::chmod((root / "closed").c_str(), 0755);
  fs::current_path(cwd);
  fs::remove_all(root);
}

}  // namespace
}  // namespace holvik
