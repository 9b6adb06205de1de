#pragma once
// The shell's updater service: asks the update endpoint for a manifest,
// downloads the offered package, verifies its minisign signature and
// replaces the running executable with it.
//
// What it defends against: a hostile network or update host (TLS with the
// system's trust store, and nothing is installed that the embedded key did
// not sign for exactly this version and target), a replayed older package
// (only strictly newer versions install, and the signature names the
// version), a server that stalls or floods (a time limit on the check and on
// the download, size caps on both), and a half-written install (the package
// is verified in memory, written beside the executable and renamed over it
// in one step: a failure leaves the installed version runnable).
//
// Blocking calls: run them on the blocking pool. No GTK here; only GLib and
// libsoup, so tests drive it without a display.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "util/result.hpp"

namespace holvik::shell {

struct UpdaterConfig {
  std::string endpoint;        // template with {{target}} and {{current_version}}
  std::string public_key;      // Base64 of the minisign public key file
  std::string target;
  std::string current_version;
  // The file to replace; empty: the running executable.
  std::filesystem::path executable;
  // Empty: the system's trust store. Otherwise only the certificates in this
  // PEM file are trusted (tests serve a self-signed one).
  std::filesystem::path trusted_certificates;
  std::chrono::milliseconds check_limit{30000};
  std::chrono::milliseconds download_limit{10 * 60 * 1000};
  size_t max_package_bytes = size_t{512} << 20;
  // How long an install waits for the restart before answering that it did
  // not happen.
  std::chrono::milliseconds restart_grace{60000};

  // This build's endpoint, key, target and version.
  static UpdaterConfig built_in();
};

class Updater {
 public:
  // Fails when the key or the trust store cannot be loaded ("updater init").
  static util::Result<std::unique_ptr<Updater>> create(UpdaterConfig config);
  ~Updater();

  const UpdaterConfig& config() const { return config_; }
  // The offered update, or none when the endpoint offers nothing newer.
  util::Result<std::optional<update::Offer>> check();
  // Downloads, verifies and installs; answers the path now holding the new
  // version.
  util::Result<std::filesystem::path> download_and_install(const update::Offer& offer);

 private:
  struct Session;
  Updater(UpdaterConfig config, update::PublicKey key, std::unique_ptr<Session> session);
  UpdaterConfig config_;
  update::PublicKey key_;
  std::unique_ptr<Session> session_;
};

}  // namespace holvik::shell
