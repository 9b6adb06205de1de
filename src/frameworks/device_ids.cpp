/*
 * Looks the id up in the catalogue; an unknown id answers false.
 */
#include "frameworks/device_ids.hpp"

#include "frameworks/catalog.hpp"

namespace holvik::frameworks {

bool is_device_framework(std::string_view id) {
  const FrameworkDef* def = find_framework(id);
  return def && def->category == Category::Device;
}

}  // namespace holvik::frameworks
