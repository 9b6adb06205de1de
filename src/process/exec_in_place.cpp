/*
 * Tries each path in turn with execv, which returns only on failure, so reaching the end means
 * that no program started.
 */
#include "process/exec_in_place.hpp"

#include <unistd.h>

#include <cerrno>

#include "util/descriptor_limit.hpp"

namespace holvik::process {

int exec_in_place(const std::vector<std::string>& programs, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The answer when the list is empty or holds only empty names.
  int error = ENOENT;
  util::restore_descriptor_limit_in_child();  // the new program raises it again if it wants
  for (const auto& program : programs) {
    if (program.empty()) continue;
    ::execv(program.c_str(), args.data());
    error = errno;
  }
  return error;
}

}  // namespace holvik::process
