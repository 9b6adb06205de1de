#pragma once
// One running application per configuration directory.
//
// Normally the session bus keeps a second launch from starting its own
// copy; without a bus two processes would each load the state and overwrite
// each other's files. An exclusive flock on {config_dir}/instance.lock,
// held for the life of the process, refuses the second one. The lock dies
// with the process, so a crash never leaves it stale.
#include <filesystem>

#include "util/unique_fd.hpp"
#include "util/result.hpp"

namespace holvik::state {

class InstanceLock {
 public:
  explicit InstanceLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  InstanceLock(InstanceLock&&) = default;
  InstanceLock& operator=(InstanceLock&&) = default;

 private:
  util::UniqueFd fd_;
};

// Fails with "another holvik-desktop instance is already running (lock held
// on {})" when another process holds it, or "IO error on {}: {}" when the
// lock file cannot be opened.
util::Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& config_dir);

}  // namespace holvik::state
