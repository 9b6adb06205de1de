#include "sandbox/filtered_net.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "util/format.hpp"

namespace holvik::sandbox::filtered_net {

std::optional<int> run_helper_from_args(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kHelperSwitch) return std::nullopt;
  if (argc < 3) {
    std::fputs("holvik filtered network helper: missing spec path\n", stderr);
    return 2;
  }
  auto result = run_helper_inner(argv[2]);
  if (result.ok()) return result.value();
  std::string line = util::format("holvik filtered network helper: {}\n", result.error());
  std::fputs(line.c_str(), stderr);
  return 1;
}

util::Result<int> run_helper_inner(const std::string& spec_path) {
  int fd = ::open(spec_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return util::err(util::format("open filtered launch spec {}: {}", spec_path, std::strerror(errno)));
  ::close(fd);
  // The namespace helper (user-mode network and firewall) is not part of
  // this build yet: refuse rather than run a tool without its filter.
  return util::err("filtered network isolation is not available in this build");
}

}  // namespace holvik::sandbox::filtered_net
