#pragma once
// The program's one JSON value type. Ordered: members keep the order they
// were written in, which the page, the files and the socket's replies rely
// on. Visible as plain `Json` in every holvik namespace.
#include <nlohmann/json.hpp>

namespace holvik::util {
using Json = nlohmann::ordered_json;
}  // namespace holvik::util

namespace holvik {
using util::Json;
}  // namespace holvik
