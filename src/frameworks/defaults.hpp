#pragma once
#include <string>
#include <vector>

namespace holvik::frameworks {

// The ids of the catalogue's frameworks that are detected on this host and
// on by default, in catalogue order. New environments start with them.
std::vector<std::string> default_framework_ids();

}  // namespace holvik::frameworks
