#pragma once
// How sensitive a host location is, from the credential stores down to
// locations the user named themselves.
#include <string_view>

namespace holvik::sandbox::severity {

enum class Severity { Credentials, Config, InstallRoot, BroadHome, BroadSystem, AllFiles, Custom };

// The variant's name: "Credentials", "BroadHome", ...
std::string_view text(Severity s);

}  // namespace holvik::sandbox::severity
