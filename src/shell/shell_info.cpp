/*
 * Gives the web engine's fixed name and joins the version numbers WebKitGTK reports at run time
 * with dots.
 */
#include "shell/shell_info.hpp"

#include <webkit2/webkit2.h>

#include "util/format.hpp"

namespace holvik::shell {
std::string shell_name() { return "WebKitGTK"; }
std::string shell_version() {
  return util::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                      webkit_get_micro_version());
}
}  // namespace holvik::shell
