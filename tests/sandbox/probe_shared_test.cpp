// The page's bubblewrap probes: asks that come together share one probe, a
// pass is kept, a failure only for as long as it was meant to be.
#include "sandbox/probe_shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace holvik::sandbox::bubblewrap {
namespace {

using S = BwrapProbe::Status;

// A probe that counts its runs and answers what it is told, once released.
struct Scripted {
  std::atomic<int> runs{0};
  std::atomic<bool> release{true};
  S status = S::Ok;
  BwrapProbe operator()() {
    ++runs;
    while (!release) std::this_thread::yield();
    return {status, status == S::Ok ? "/usr/bin/bwrap" : "", status == S::Ok ? "" : "no", {}};
  }
};

TEST(SharedProbe, AsksDuringAProbeShareItAndAPassIsKept) {
  Scripted script;
  script.release = false;
  SharedProbe shared([&] { return script(); }, std::chrono::hours(1));
  auto first = std::async(std::launch::async, [&] { return shared.get(); });
  while (script.runs == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return shared.get(); });
  auto third = std::async(std::launch::async, [&] { return shared.get(); });
  // The later asks are waiting on the running probe, not starting their own.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  script.release = true;
  EXPECT_EQ(first.get().status, S::Ok);
  EXPECT_EQ(second.get().path, "/usr/bin/bwrap");
  EXPECT_EQ(third.get().status, S::Ok);
  EXPECT_EQ(shared.get().status, S::Ok);
  EXPECT_EQ(script.runs, 1);
}

TEST(SharedProbe, AFailureIsKeptOnlyForItsWhile) {
  struct Row {
    std::chrono::seconds kept;
    int runs_after_two_asks;
  } rows[] = {{std::chrono::seconds(0), 2}, {std::chrono::seconds(3600), 1}};
  for (const auto& row : rows) {
    Scripted script;
    script.status = S::UserNsRestricted;
    SharedProbe shared([&] { return script(); }, row.kept);
    EXPECT_EQ(shared.get().status, S::UserNsRestricted);
    // The machine was fixed meanwhile: a probe that runs again says so.
    script.status = S::Ok;
    (void)shared.get();
    EXPECT_EQ(script.runs, row.runs_after_two_asks) << row.kept.count();
  }
}

}  // namespace
}  // namespace holvik::sandbox::bubblewrap
