#pragma once
#include <string_view>

namespace holvik::frameworks {

// True exactly for the ids of the device frameworks (the ones that expose
// host devices and need the user's grant in the settings' device_access).
bool is_device_framework(std::string_view id);

}  // namespace holvik::frameworks
