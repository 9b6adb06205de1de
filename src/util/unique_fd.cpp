#include "util/unique_fd.hpp"

#include <cstring>

namespace holvik::util {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: the result may or may not be the buffer.
  return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

}  // namespace holvik::util
