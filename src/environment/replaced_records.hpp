#pragma once
// Records of environments.json that the reading drops: a later record filed
// under the same id replaces an earlier one, and the next write of the file
// no longer holds the earlier one. The store keeps the file as it was before
// that write.
#include <string>
#include <string_view>
#include <vector>

#include "environment/environment.hpp"

namespace holvik::environment {

struct ReplacedRecord {
  std::string key;   // the member name as the file spelled it
  std::string name;  // the record's name
};

// parse_environments_file, adding the records that a later spelling of the
// same id replaced to `replaced`.
util::Result<Persisted> parse_environments_file(std::string_view bytes, std::vector<ReplacedRecord>* replaced);

}  // namespace holvik::environment
