/*
 * Supplies the running host to the overload that filters the catalogue.
 */
#include "frameworks/defaults.hpp"

#include "frameworks/catalog.hpp"

namespace holvik::frameworks {

std::vector<std::string> default_framework_ids() { return default_framework_ids(discovery::Host::current()); }

}  // namespace holvik::frameworks
