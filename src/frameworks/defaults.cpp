#include "frameworks/defaults.hpp"

namespace holvik::frameworks {

// Until the catalogue exists there is nothing to detect.
std::vector<std::string> default_framework_ids() { return {}; }

}  // namespace holvik::frameworks
