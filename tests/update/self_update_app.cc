// A small program that updates itself through the shell's updater service
// and restarts into the new build, as the application does. Built twice, as
// two versions; the test serves the second to the first.
//   self_update_app ENDPOINT CERTIFICATE PUBLIC_KEY
#include <cstdio>
#include <cstring>

#include "process/exec_in_place.hpp"
#include "shell/updater.hpp"

int main(int argc, char** argv) {
  std::printf("running %s\n", HOLVIK_PROBE_VERSION);
  std::fflush(stdout);
  if (argc != 4) return 2;
  holvik::shell::UpdaterConfig config;
  config.endpoint = argv[1];
  config.trusted_certificates = argv[2];
  config.public_key = argv[3];
  config.target = "linux-test";
  config.current_version = HOLVIK_PROBE_VERSION;
  config.check_limit = config.download_limit = std::chrono::seconds(10);
  auto updater = holvik::shell::Updater::create(config);
  if (!updater.ok()) return std::printf("init failed: %s\n", updater.error().c_str()), 3;
  auto offer = updater.value()->check();
  if (!offer.ok()) return std::printf("check failed: %s\n", offer.error().c_str()), 4;
  if (!offer.value()) return std::printf("up to date\n"), 0;
  auto installed = updater.value()->download_and_install(*offer.value());
  if (!installed.ok()) return std::printf("install failed: %s\n", installed.error().c_str()), 5;
  std::printf("installed %s\n", offer.value()->version.c_str());
  std::fflush(stdout);
  int error = holvik::process::exec_in_place({installed.value().string()}, std::vector<std::string>(argv, argv + argc));
  std::printf("restart failed: %s\n", std::strerror(error));
  return 6;
}
