#pragma once
// An in-memory file holding `content`, sealed against every change and
// positioned at its start: a way to hand a child data that must not appear
// on a command line or on disk (options with secrets, a hand-off record).
#include <string>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace holvik::util {

// Close-on-exec; fails with "memfd: {}", "memfd write: {}" or "memfd seal: {}".
Result<UniqueFd> sealed_memfd(const char* name, const std::string& content);

}  // namespace holvik::util
