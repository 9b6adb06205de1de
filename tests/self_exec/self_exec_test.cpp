/*
 * Checks that a process can start its own executable again through a descriptor kept since
 * init_self_exec, even once the file is gone. The removal case takes two processes: the outer test
 * runs a copy of the test binary, and the disabled test inside that copy deletes the file and
 * starts Noop through the descriptor. The outer test then judges the child by its status and
 * output.
 */
#include "self_exec/self_exec.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.hpp"

namespace holvik::self_exec {
namespace {

namespace fs = std::filesystem;

TEST(SelfExec, HelperPathGoesThroughTheKeptDescriptor) {
  init_self_exec();
  init_self_exec();  // idempotent
  ASSERT_TRUE(exe_fd().has_value());
  auto path = helper_path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value(), "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(*exe_fd()));
  EXPECT_FALSE(binary_was_replaced());
  EXPECT_TRUE(fs::equivalent(path.value(), "/proc/self/exe"));
}

// Runs only inside a copy of the test binary, which deletes itself first
// (see below); disabled in the normal run.
TEST(SelfExec, DISABLED_ChildDeletesItsOwnFile) {
  ASSERT_TRUE(std::getenv("HOLVIK_SELF_EXEC_CHILD"));
  init_self_exec();
  // Read before the removal, because Linux then adds " (deleted)" to the link's target.
  fs::path me = fs::read_symlink("/proc/self/exe");
  ASSERT_TRUE(fs::remove(me));
  EXPECT_TRUE(binary_was_replaced());
  auto path = helper_path();
  ASSERT_TRUE(path.ok());
  // The kept descriptor still starts the program that is running.
  auto run = testing::run_process({path.value(), "--gtest_filter=SelfExec.Noop"}, {});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("SelfExec.Noop"), std::string::npos);
}

// Gives the re-executed binary something to run that cannot fail.
TEST(SelfExec, Noop) {}

TEST(SelfExec, ReplacedBinaryIsReportedAndStillReExecutes) {
  auto dir = fs::temp_directory_path() / ("holvik-selfexec-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path copy = dir / "holvik_tests_copy";
  fs::copy_file("/proc/self/exe", copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all);
  auto run = testing::run_process({copy.string(), "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=SelfExec.DISABLED_ChildDeletesItsOwnFile"},
                                  {"HOLVIK_SELF_EXEC_CHILD=1"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // A filter that matches nothing can also exit with 0, so this line proves that the child's test
  // ran.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(copy));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace holvik::self_exec
