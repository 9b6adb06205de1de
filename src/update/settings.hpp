#pragma once
// The updater's settings, constants of this build: where the manifest is
// asked for, and the public key every update package must be signed with.
// The secret half of the key is kept off this repository by the maker.
#include <string_view>

namespace holvik::update {

// "{{target}}" and "{{current_version}}" are filled before the request.
inline constexpr std::string_view kEndpoint =
    "https://updates.holvik.dev/updates/{{target}}/{{current_version}}.json";

// Base64 of the minisign public key file (comment line and key line).
inline constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDhERDFEQkUyMjdFNDQ1NDkKUldSSlJlUW40dHZSalpLbVh1d1dWZ3V3S3AzVHk2aXN6eG13aE1uRmttRnB0ZUFkeFdobzdocnQK";

// The platform target name of this build, e.g. "linux-x86_64".
inline constexpr std::string_view kTarget = "linux-" HOLVIK_SYSTEM_PROCESSOR;

}  // namespace holvik::update
