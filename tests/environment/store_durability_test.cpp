// The environments file under pressure: racing writers, writers killed at
// random points, and overlay trees as a kernel overlay leaves them, removed
// by an unprivileged user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "environment/store.hpp"
#include "process/find.hpp"
#include "process/run.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::environment {
namespace {

namespace fs = std::filesystem;
using testing::read_all;

using testing::give_away;
using testing::kNobody;
using testing::run_unprivileged;

// Keys the listed records by id, because list() orders them by last use. Two stores with the same
// records then compare equal, and the result can go straight to write_environments_file.
Persisted contents(const EnvironmentStore& store) {
  Persisted out;
  for (auto& e : store.list()) out.emplace(e.id, e);
  return out;
}

// Looks argv[0] up on PATH, then runs it for at most 60 seconds with its output discarded. A
// program that isn't found, or a run that ends without a non-negative exit code, gives -1, so a
// caller needs only to compare with 0.
int run_program(std::vector<std::string> argv) {
  auto program = process::find_on_path(argv[0], util::env_or_empty("PATH"));
  if (!program) return -1;
  argv[0] = program->string();
  auto run = process::run(argv, process::current_environment(),
                          {.time_limit = std::chrono::seconds(60), .in = process::Input::Inherit,
                           .out = process::Output::Null});
  return run.exit && run.exit->code >= 0 ? run.exit->code : -1;
}

TEST(StoreDurability, RacingChangesEndWithTheStoreOnDiskAndEveryFileParses) {
  testing::TempDir tmp;
  auto loaded = EnvironmentStore::load_from(tmp.path());
  ASSERT_TRUE(loaded.ok());
  EnvironmentStore store = std::move(loaded).value();
  std::vector<util::Uuid> ids;
  // The ids are complete before a thread starts and are only read afterwards, so the threads share
  // the vector without a lock.
  for (int i = 0; i < 6; ++i) ids.push_back(store.create(util::format("e{}", i), {"/w"}, {}).value().id);

  const fs::path file = tmp / "environments.json";
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad_reads{0};
  std::string first_bad;
  // Parses the file over and over while the writers replace it. Only this thread writes first_bad,
  // and the test reads it after the join, so the string needs no lock.
  std::thread reader([&] {
    while (!done.load()) {
      auto parsed = parse_environments_file(read_all(file));
      ++reads;
      // The writers rename, edit and duplicate but never destroy, so the file must hold at least
      // the six records made above at every moment. Fewer would mean a half-written or outdated
      // file.
      if (!parsed.ok() || parsed->size() < ids.size()) {
        if (bad_reads++ == 0) first_bad = parsed.ok() ? "records missing" : parsed.error();
      }
    }
  });

  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // Seeded with the thread number, each writer draws the same sequence of operations in every
      // run. Only the interleaving of the threads varies.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 40; ++i) {
        const util::Uuid& id = ids[rng() % ids.size()];
        switch (rng() % 5) {
          case 0: (void)store.rename(id, util::format("t{}-{}", t, i)); break;
          case 1: (void)store.add_folder(id, util::format("/f/{}/{}", t, i)); break;
          case 2: (void)store.set_frameworks(id, {util::format("fw{}", i)}); break;
          case 3: (void)store.set_resource_limits(id, {static_cast<uint32_t>(i), std::nullopt, 7}); break;
          default: (void)store.duplicate(id); break;
        }
      }
    });
  }
  // The order matters: the reader has to run until the last writer is done, and it stops only once
  // the flag is set. Joining it before setting the flag would wait forever.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(bad_reads.load(), 0) << first_bad;
  // Without a single read the check for bad reads would prove nothing.
  EXPECT_GT(reads.load(), 0);
  // Compared byte for byte with the state in memory. If a slower thread could put an older state
  // on disk after a newer one, the last change would be absent here.
  EXPECT_EQ(read_all(file), write_environments_file(contents(store)).value());
  auto reloaded = EnvironmentStore::load_from(tmp.path());
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(contents(reloaded.value()), contents(store));
}

// Gives 0 when the file cannot be examined, which differs from the inode of an existing file.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each write renames a fresh file over the old one, so a new inode means a
// write has landed.
void wait_for_replacement(const fs::path& file, ino_t before) {
  // Running into the 20 seconds is no failure here: the round just goes on, and the test checks
  // for progress over all rounds at its end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (inode_of(file) == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(StoreDurability, AWriterKilledAtAnyPointLeavesTheOldOrTheNewFile) {
  testing::TempDir tmp;
  util::Uuid id;
  std::vector<fs::path> folders;
  // The 3000 paths come to more than 100,000 bytes, so a write takes long enough for a kill to
  // land in the middle of it.
  for (int i = 0; i < 3000; ++i) folders.emplace_back(util::format("/home/user/projects/folder-number-{}", i));
  {
    auto store = EnvironmentStore::load_from(tmp.path());
    ASSERT_TRUE(store.ok());
    id = store->create("gen-0", folders, {}).value().id;
  }
  const fs::path file = tmp / "environments.json";
  std::mt19937 rng(42);
  long last = 0;
  int rounds_with_progress = 0;
  for (int round = 0; round < 25; ++round) {
    // Names go on counting from the last one seen on disk. With last at 57 the child writes
    // gen-58, gen-59 and so on, so the file must afterwards hold gen-57 or a higher number.
    long start = last + 1;
    // Taken before the fork, so that even the child's very first replacement shows as a change.
    const ino_t before = inode_of(file);
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child loads its own store from what the previous, killed writer left behind. It leaves
      // through _exit if that fails, so it never runs on into the parent's half of the test.
      auto store = EnvironmentStore::load_from(tmp.path());
      if (!store.ok()) ::_exit(3);
      for (long k = start;; ++k) (void)store->rename(id, util::format("gen-{}", k));
    }
    ASSERT_GT(pid, 0);
    // Every other round waits until the writer has replaced the file at
    // least once, so a loaded machine cannot starve the test of progress;
    // the kill itself still lands at a random point of a later write.
    if (round % 2 == 1) wait_for_replacement(file, before);
    // A pause of 2 to just under 32 milliseconds, so the kill falls at a different point of the
    // writer's work from round to round.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The writer loops without end, so only the signal may stop it. A failed load would show here
    // as a normal exit with code 3.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    auto parsed = parse_environments_file(read_all(file));
    ASSERT_TRUE(parsed.ok()) << "round " << round << ": " << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);
    const Environment& e = parsed->begin()->second;
    EXPECT_EQ(e.folders, folders);
    ASSERT_EQ(e.name.rfind("gen-", 0), 0u);
    // Skips the four characters of the prefix: "gen-57" gives 57.
    long k = std::stol(e.name.substr(4));
    // Never an older state than one already seen on disk.
    EXPECT_GE(k, last);
    if (k > last) ++rounds_with_progress;
    last = k;
  }
  EXPECT_GT(rounds_with_progress, 0);
}

// A tree as a kernel overlay leaves it: whiteouts in upper and a work/work
// of mode 000. The unprivileged owner must be able to remove all of it.
TEST(RemoveTree, KernelOverlayLeftoversGoForTheirUnprivilegedOwner) {
  testing::TempDir tmp;
  give_away(tmp.path());
  const fs::path root = tmp / "overlays";
  // The callback reports through its return code: 10 to 14 name the step that failed, 0 is success
  // on a real overlay, and 20 is success on the tree built by hand.
  int status = run_unprivileged([&] {
    fs::path slug = root / "env" / "site-00000000";
    fs::path lower = root / "lower";
    for (const fs::path& d : {slug / "upper", slug / "work", lower, root / "merged"}) {
      std::error_code ec;
      fs::create_directories(d, ec);
      if (ec) return 10;
    }
    { std::ofstream(lower / "f") << "lower"; }
    // Removing f through the merged view leaves a whiteout in upper, since lower itself stays
    // unchanged. The option userxattr lets the overlay be mounted inside a user namespace.
    std::string script = util::format(
        "mount -t overlay overlay -o lowerdir={},upperdir={},workdir={},userxattr {} && rm {}/f && "
        "mkdir -p {}/new/deeper && echo x > {}/new/deeper/g",
        lower.string(), (slug / "upper").string(), (slug / "work").string(), (root / "merged").string(),
        (root / "merged").string(), (root / "merged").string(), (root / "merged").string());
    // unshare maps the user to root in a new user namespace with its own mount namespace. The
    // mount disappears with that namespace, and what remains is the plain directories with the
    // overlay's leftovers.
    bool mounted = run_program({"unshare", "-Urm", "sh", "-c", script}) == 0;
    struct stat st {};
    if (!mounted) {
      // Without overlay support build the same shape by hand.
      fs::create_directories(slug / "work" / "work");
      fs::create_directories(slug / "upper" / "new" / "deeper");
      ::chmod((slug / "work" / "work").c_str(), 0);
    }
    // Holds both ways of building the tree to the same shape: work/work must exist with no
    // permission bits at all, or the removal below would not be tested on it.
    if (::stat((slug / "work" / "work").c_str(), &st) != 0) return 11;
    if ((st.st_mode & 07777) != 0) return 12;
    // Closed directories with content, as a tool may leave them in upper.
    fs::create_directories(slug / "upper" / "locked" / "inner");
    { std::ofstream(slug / "upper" / "locked" / "inner" / "file") << "x"; }
    ::chmod((slug / "upper" / "locked" / "inner").c_str(), 0);
    ::chmod((slug / "upper" / "locked").c_str(), 0100);
    // Three directories now shut out their own owner: work/work, upper/locked and locked/inner.
    // Removal has to open them up first; root would pass them unnoticed, hence the unprivileged
    // run.
    auto removed = remove_tree(root);
    if (!removed.ok()) {
      std::fprintf(stderr, "remove_tree: %s\n", removed.error().c_str());
      return 13;
    }
    if (fs::exists(fs::symlink_status(root))) return 14;
    return mounted ? 0 : 20;
  });
  EXPECT_TRUE(status == 0 || status == 20) << status;
  if (status == 20) std::cout << "note: no kernel overlay here; the tree was built by hand\n";
}

TEST(RemoveTree, LinksAreRemovedNotFollowed) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "outside" / "keep");
  testing::write_all(tmp / "outside" / "keep" / "k", "k");
  fs::create_directories(tmp / "tree" / "a");
  fs::create_symlink(tmp / "outside", tmp / "tree" / "a" / "dirlink");
  fs::create_symlink(tmp / "outside" / "keep" / "k", tmp / "tree" / "filelink");
  fs::create_symlink(tmp / "nowhere", tmp / "tree" / "dangling");
  // Opening a fifo for reading normally blocks until a writer appears, so a removal that opened
  // each entry that way would hang here.
  ASSERT_EQ(::mkfifo((tmp / "tree" / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(remove_tree(tmp / "tree").ok());
  // symlink_status looks at the name itself, so a leftover link counts as existing even if its
  // target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
  EXPECT_EQ(read_all(tmp / "outside" / "keep" / "k"), "k");
  // A root that is itself a link: the link goes, the target stays.
  fs::create_symlink(tmp / "outside", tmp / "rootlink");
  ASSERT_TRUE(remove_tree(tmp / "rootlink").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "rootlink")));
  EXPECT_EQ(read_all(tmp / "outside" / "keep" / "k"), "k");
  // Nothing there is nothing to do.
  EXPECT_TRUE(remove_tree(tmp / "absent").ok());
}

TEST(RemoveTree, TooDeepATreeIsRefusedNotCrashedOn) {
  testing::TempDir tmp;
  fs::path p = tmp / "deep";
  fs::create_directories(p);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Goes down one level at a time through a descriptor, closing the parent once the child is open.
  // The 300 levels exceed the 256 named in the expected error.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  auto removed = remove_tree(p);
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().find("directory tree deeper than 256 levels"), std::string::npos) << removed.error();
}

TEST(StoreDestroy, AMirrorThatCannotBeRemovedIsOnlyAWarning) {
  testing::TempDir tmp;
  give_away(tmp.path());
  const fs::path dir = tmp / "cfg";
  const fs::path err_file = tmp / "stderr.txt";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  int status = run_unprivileged([&] {
    auto store = EnvironmentStore::load_from(dir);
    if (!store.ok()) return 10;
    auto made = store->create("e", {"/w"}, {});
    if (!made.ok()) return 11;
    fs::path root = store->overlay_root_for(made->id);
    std::error_code ec;
    fs::create_directories(root / "slug" / "upper", ec);
    if (ec) return 12;
    // The overlays directory cannot be written: its entry cannot go.
    if (::chmod((dir / "overlays").c_str(), 0500) != 0) return 13;
    // Sends descriptor 2 to a file, so that the warning printed by destroy can be read back once
    // the callback has ended.
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) return 14;
    auto destroyed = store->destroy(made->id);
    if (!destroyed.ok()) return 15;
    if (store->get(made->id)) return 16;
    // A fresh load shows that the record is gone from the file too, not just from this store's
    // memory.
    auto again = EnvironmentStore::load_from(dir);
    if (!again.ok() || !again->list().empty()) return 17;
    return fs::exists(root) ? 0 : 18;
  });
  ASSERT_EQ(status, 0);
  std::string err = read_all(err_file);
  // rfind with position 0 matches at the start only. The text stops after the slash because the id
  // that follows is newly made in each run.
  EXPECT_EQ(err.rfind("warning: failed to remove mirror dir " + (dir / "overlays").string() + "/", 0), 0u) << err;
  EXPECT_NE(err.find(": Permission denied\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace holvik::environment
