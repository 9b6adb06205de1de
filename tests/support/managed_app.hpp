#pragma once
// An application handle over a recording host with every shared object a
// command may ask for, kept in a fresh configuration directory.
#include <memory>

#include <gtest/gtest.h>

#include "audit/audit_ledger.hpp"
#include "environment/store.hpp"
#include "launcher/registry.hpp"
#include "state/app_state.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace holvik::testing {

struct ManagedApp {
  TempDir tmp;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  shell::AppHandle app{host};
  std::shared_ptr<environment::EnvironmentStore> store;
  std::shared_ptr<launcher::LaunchRegistry> registry = std::make_shared<launcher::LaunchRegistry>();

  // Call from SetUp (it asserts).
  void manage_all() {
    auto state = state::AppState::load_from(tmp.path());
    ASSERT_TRUE(state.ok());
    auto loaded = environment::EnvironmentStore::load_from(tmp.path());
    ASSERT_TRUE(loaded.ok());
    store = std::make_shared<environment::EnvironmentStore>(std::move(loaded).value());
    app.manage(std::make_shared<state::AppState>(std::move(state).value()));
    app.manage(store);
    app.manage(std::make_shared<vault::VaultState>());
    app.manage(registry);
    app.manage(std::make_shared<audit::AuditLedger>());
  }
};

}  // namespace holvik::testing
