#include "sandbox/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "state/dirs.hpp"
#include "util/unique_fd.hpp"

namespace holvik::sandbox {

namespace fs = std::filesystem;

namespace {

class RealHost final : public Host {
 public:
  std::optional<std::string> env(const char* name) const override {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  }
  uid_t uid() const override { return ::getuid(); }
  bool exists(const fs::path& p) const override {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  }
  bool is_dir(const fs::path& p) const override {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::optional<fs::path> canonical(const fs::path& p) const override {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
  }
  std::optional<std::vector<std::string>> list_dir(const fs::path& dir) const override {
    util::DirStream d(::opendir(dir.c_str()));
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    return names;
  }
  void make_dirs(const fs::path& dir) override { (void)state::make_dirs(dir, 0777); }
  bool write_file(const fs::path& p, std::string_view bytes) override {
    util::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return false;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return fd.close() == 0;
  }
};

}  // namespace

Host& real_host() {
  static RealHost host;
  return host;
}

}  // namespace holvik::sandbox
