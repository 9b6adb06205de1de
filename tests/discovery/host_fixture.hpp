#pragma once
// A fixture host for the discovery and framework rules: a private root tree
// standing in for "/", with HOME at /home/u inside it.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "discovery/host.hpp"
#include "support/temp_dir.hpp"

namespace holvik::testing {

class FixtureHost {
 public:
  FixtureHost() {
    std::filesystem::create_directories(dir_.path() / "root/home/u");
    host = discovery::Host::with(dir_.path() / "root", "/home/u", "/run/user/1000", "u", "/usr/bin:/bin");
  }

  std::filesystem::path real(const std::filesystem::path& p) const { return host.real(p); }

  // Creates a file (and its parents) at a host path.
  void file(const std::filesystem::path& p, const std::string& content = "", mode_t mode = 0644) const {
    std::filesystem::create_directories(real(p).parent_path());
    write_all(real(p), content);
    ::chmod(real(p).c_str(), mode);
  }
  void dir(const std::filesystem::path& p) const { std::filesystem::create_directories(real(p)); }

  // Every path below the root, relative to it.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(real("/")))
      out.insert(e.path().lexically_relative(real("/")).string());
    return out;
  }

  discovery::Host host;

 private:
  TempDir dir_;
};

}  // namespace holvik::testing
