#pragma once
// Runs part of a test as an unprivileged user: nobody when the tests run as
// root (where file permissions are not enforced and bubblewrap keeps
// capabilities, unlike for the users the program is for), this user
// otherwise.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace holvik::testing {

inline constexpr unsigned kNobody = 65534;

// Runs fn in a forked child as that user and answers the text it returned;
// nothing when the child could not switch, crashed or passed the limit.
std::optional<std::string> output_as_unprivileged(const std::function<std::string()>& fn,
                                                  std::chrono::seconds limit = std::chrono::seconds(120));

// Gives a whole tree to that user (nothing to do when not root).
void hand_to_unprivileged(const std::filesystem::path& root);

}  // namespace holvik::testing
