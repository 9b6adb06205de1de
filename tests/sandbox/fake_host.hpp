/*
 * Builder calls such as dir, file and link fill a table of nodes keyed by absolute path. The path
 * queries, among them exists, is_dir, list_dir and open_source, go through canonical, which walks
 * that table one component at a time and follows links. File contents and the log of make_dirs
 * calls sit in public members, where a test can read them after the code under test has run.
 */
#pragma once
// An in-memory host for the sandbox builder: directories, files and
// symbolic links by absolute path, variables and a user id. Links resolve
// the way the kernel resolves them, so tests can aim a link in the
// workspace at a credential store.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sandbox/host.hpp"
#include "sandbox/path_ops.hpp"
#include "util/text.hpp"

namespace holvik::testing {

class FakeHost : public sandbox::Host {
 public:
  enum class Type { Dir, File, Link };

  // Root must be there from the start: canonical returns "/" without a lookup, and is_dir then
  // reads its node with at(), which throws on a missing key.
  FakeHost() { nodes_["/"] = {Type::Dir, {}}; }

  // An existing node stays as it is, even a link or a file, whereas file and link replace what was
  // there.
  FakeHost& dir(const std::string& p) {
    ensure_parents(p);
    if (!nodes_.count(p)) add(p, {Type::Dir, {}});
    return *this;
  }
  FakeHost& file(const std::string& p) {
    ensure_parents(p);
    add(p, {Type::File, {}});
    return *this;
  }
  FakeHost& file(const std::string& p, const std::string& content) {
    file(p);
    files[p] = content;
    return *this;
  }
  FakeHost& link(const std::string& p, const std::string& target) {
    ensure_parents(p);
    add(p, {Type::Link, target});
    return *this;
  }
  FakeHost& var(const std::string& name, const std::string& value) {
    env_[name] = value;
    return *this;
  }

  std::optional<std::string> env(const char* name) const override {
    auto it = env_.find(name);
    if (it == env_.end()) return std::nullopt;
    return it->second;
  }
  uid_t uid() const override { return 1000; }
  bool exists(const std::filesystem::path& p) const override { return canonical(p).has_value(); }
  bool is_dir(const std::filesystem::path& p) const override {
    auto c = canonical(p);
    return c && nodes_.at(c->native()).type == Type::Dir;
  }
  std::optional<std::filesystem::path> canonical(const std::filesystem::path& p) const override {
    auto parts = sandbox::path_components(p);
    if (parts.empty() || parts[0] != "/") return std::nullopt;
    std::deque<std::string> rest(parts.begin() + 1, parts.end());
    std::string cur = "/";
    int hops = 0;
    while (!rest.empty()) {
      std::string name = rest.front();
      rest.pop_front();
      // ".." applies to the place reached so far, after links: with /ws/l linked to /home/u,
      // "/ws/l/.." gives /home.
      if (name == "..") {
        cur = parent(cur);
        continue;
      }
      std::string next = cur == "/" ? "/" + name : cur + "/" + name;
      auto it = nodes_.find(next);
      if (it == nodes_.end()) return std::nullopt;
      if (it->second.type == Type::Link) {
        // The 41st link ends the walk, so links that form a loop fail instead of spinning.
        if (++hops > 40) return std::nullopt;
        auto target = sandbox::path_components(it->second.target);
        bool absolute = !target.empty() && target[0] == "/";
        // Pushed back to front so they come off in order: target "a/b" with "c" still to walk
        // gives a, b, c.
        for (auto t = target.rbegin(); t != target.rend(); ++t)
          if (*t != "/") rest.push_front(*t);
        // For a relative target, cur is still the directory that holds the link, because it has
        // not moved on to next.
        if (absolute) cur = "/";
        continue;
      }
      // A file may only be the last component.
      if (it->second.type == Type::File && !rest.empty()) return std::nullopt;
      cur = next;
    }
    return std::filesystem::path(cur);
  }
  std::optional<std::vector<std::string>> list_dir(const std::filesystem::path& d) const override {
    auto c = canonical(d);
    if (!c || nodes_.at(c->native()).type != Type::Dir) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& p : order_)
      if (parent(p) == c->native() && p != "/") out.push_back(p.substr(p.rfind('/') + 1));
    return out;
  }
  void make_private_dirs(const std::filesystem::path& d) override { make_dirs(d); }
  void make_dirs(const std::filesystem::path& d) override {
    made.push_back(d.native());
    std::string cur;
    for (const auto& part : sandbox::path_components(d)) {
      cur = part == "/" ? "/" : (cur == "/" ? "/" + part : cur + "/" + part);
      if (part == "/") continue;
      // Continuing from the resolved place creates the rest behind a link: with /ws/l linked to
      // /data, "/ws/l/x" adds /data/x.
      if (auto c = canonical(cur)) {
        cur = c->native();
        continue;
      }
      add(cur, {Type::Dir, {}});
    }
  }
  bool write_file(const std::filesystem::path& p, std::string_view bytes) override {
    auto parent_dir = canonical(p.parent_path());
    // Parents are not created here; if the directory does not resolve, nothing is recorded.
    if (!parent_dir) return false;
    std::string at = parent_dir->native() + "/" + p.filename().native();
    if (!nodes_.count(at)) add(at, {Type::File, {}});
    files[p.native()] = std::string(bytes);
    return true;
  }

  std::optional<std::string> read_head(const std::filesystem::path& p, size_t limit) const override {
    auto c = canonical(p);
    // A path that leads through a link resolves elsewhere and is refused.
    if (!c || !util::same_path(*c, p) || nodes_.at(c->native()).type != Type::File) return std::nullopt;
    auto it = files.find(c->native());
    // A file node without recorded contents reads as empty, not as missing.
    std::string all = it == files.end() ? std::string() : it->second;
    return all.substr(0, limit);
  }
  // Opens like the real host: fails when a component is a link. `swapped`
  // simulates an object replaced between the check and the open: the
  // opened object then reports the other place.
  std::optional<sandbox::OpenedSource> open_source(const std::filesystem::path& p) override {
    auto c = canonical(p);
    if (!c || !util::same_path(*c, p)) return std::nullopt;
    if (auto it = swapped.find(c->native()); it != swapped.end()) return sandbox::OpenedSource{{}, it->second};
    return sandbox::OpenedSource{{}, *c};
  }
  int landlock_abi() const override { return landlock; }

  // Keyed by the resolved path that was checked; the value is the path the opened object reports.
  std::map<std::string, std::string> swapped;
  int landlock = 6;
  std::vector<std::string> made;             // make_dirs calls, in order
  std::map<std::string, std::string> files;  // write_file contents

 private:
  struct Node {
    Type type;
    std::string target;
  };
  // "/a/b" gives "/a", and both "/a" and "/" give "/", so ".." at the root stays there.
  static std::string parent(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
  }
  // Recurses through dir until it meets an existing node or the root.
  void ensure_parents(const std::string& p) {
    std::string par = parent(p);
    if (par != "/" && !nodes_.count(par)) dir(par);
  }
  // A replaced node keeps its first position in order_, so list_dir names it once.
  void add(const std::string& p, Node n) {
    if (!nodes_.count(p)) order_.push_back(p);
    nodes_[p] = std::move(n);
  }
  std::map<std::string, Node> nodes_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> env_;
};

}  // namespace holvik::testing
