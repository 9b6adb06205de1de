#pragma once
// The full Unicode lower-case mapping (with the Greek final sigma), the same
// on every machine: the user's locale plays no part, so a Turkish desktop
// still lower-cases "I" to "i".
#include <string>
#include <string_view>

namespace holvik::environment {

// Lower-cases UTF-8 text; bytes that are not valid UTF-8 are copied as they
// are.
std::string lowercase_full(std::string_view text);

// True when the text holds a character with the Unicode White_Space
// property.
bool contains_white_space(std::string_view text);

}  // namespace holvik::environment
