#include "frameworks/device_ids.hpp"

#include <algorithm>
#include <array>

namespace holvik::frameworks {

bool is_device_framework(std::string_view id) {
  static constexpr std::array<std::string_view, 10> kDeviceIds = {
      "gpu-nvidia", "gpu-amd-rocm", "gpu-intel",   "camera",       "microphone",
      "usb-storage", "usb-serial",  "bluetooth",   "printer-cups", "smartcard",
  };
  return std::find(kDeviceIds.begin(), kDeviceIds.end(), id) != kDeviceIds.end();
}

}  // namespace holvik::frameworks
