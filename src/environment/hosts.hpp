#pragma once
// The blocked-host rule (see hosts.cpp), on its own so that the proxy needs
// nothing else of the environment store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holvik::environment {

// What a user types as a blocked host (a host, a URL, a host with a user
// name or a port, a "*." pattern) as a bare lower-case host; none when the
// input is rejected.
std::optional<std::string> normalize_blocked_host(std::string_view input);

// True when the host, or a domain it lies under, is in the list (entries are
// normalised first). Purely textual: no resolving, no port handling.
bool host_blocked(std::string_view host, const std::vector<std::string>& blocked);

}  // namespace holvik::environment
