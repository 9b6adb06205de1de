#pragma once
// Replacing this process with another program, as a restart does: the
// environment and the descriptors without close-on-exec stay as they are,
// which is what restarting ourselves wants and nothing else should.
#include <string>
#include <vector>

namespace holvik::process {

// Executes the first of `programs` that can be executed, with argv. Returns
// only when none could, with the last error number.
int exec_in_place(const std::vector<std::string>& programs, const std::vector<std::string>& argv);

}  // namespace holvik::process
