#include "util/unique_fd.hpp"

#include <cstring>

namespace holvik::util {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: the result may or may not be the buffer.
  return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

void write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace holvik::util
