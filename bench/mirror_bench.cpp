// The mirror's review against its own small case and beside a launch:
//   summary   the walk behind environment_overlay_summary over a mirror of
//             100,000 files against one of 10 (its cost per file, and that
//             it names only a few of them however many there are)
//   beside    a bubblewrap start handed to the blocking pool (as a launch
//             hands its file-system steps and its spawn), alone and while 24
//             summaries of the 100,000-file mirror run: on the lane the
//             summaries use now, and on the blocking pool they used before
//
//   holvik_mirror_bench
//
// Figures are ratios against the peer measured in the same run; absolute
// times on a shared machine say little.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "environment/overlay_review.hpp"
#include "process/find.hpp"
#include "process/run.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace holvik;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A mirror of `files` files, 100 to a directory, over an empty folder.
void make_mirror(const fs::path& root, size_t files) {
  fs::create_directories(root / "folder");
  for (size_t i = 0; i < files; ++i) {
    const fs::path dir = root / "upper" / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i))) << i;
  }
}

// The summary's own bounds: counts every entry, keeps at most 8 names.
class Counting : public environment::MirrorSink {
 public:
  uint64_t files = 0;
  std::vector<std::string> named;
  void copy(const std::string& rel, bool directory, bool) override {
    if (directory) return;
    if (files++ < 8) named.push_back(rel);
  }
  void replaced(const std::string&) override {}
  void deletion(const std::string&) override {}
  void opaque(const std::string&, bool) override {}
  void held_back(environment::MirrorEntry) override {}
  void unappliable(environment::MirrorEntry) override {}
};

double summary_ms(const fs::path& root) {
  const auto start = Clock::now();
  Counting sink;
  (void)environment::walk_mirror(root / "upper", -1, sink);
  return ms_since(start);
}

// Runs fn on the context and waits for it.
template <class Fn>
double timed_on(asio::io_context& ctx, Fn fn) {
  std::promise<double> done;
  const auto start = Clock::now();
  asio::post(ctx, [&] {
    fn();
    done.set_value(ms_since(start));
  });
  return done.get_future().get();
}

}  // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / ("holvik-mirror-bench-" + std::to_string(::getpid()));
  make_mirror(base / "big", 100'000);
  make_mirror(base / "small", 10);

  std::vector<double> big, small;
  for (int i = 0; i < 5; ++i) {
    big.push_back(summary_ms(base / "big"));
    small.push_back(summary_ms(base / "small"));
  }
  const double b = median(big), s = median(small);
  std::printf("summary: 100,000 files %.1f ms, 10 files %.3f ms: %.0fx the time for 10,000x the files "
              "(%.2f us a file); 8 names kept of each\n",
              b, s, b / s, b * 1000 / 100'000);

  auto bwrap = process::find_on_path("bwrap", util::env_or_empty("PATH"));
  if (!bwrap) {
    std::printf("beside: bwrap not found, skipped\n");
    fs::remove_all(base);
    return 0;
  }
  auto start_sandbox = [&] {
    (void)process::run({bwrap->native(), "--unshare-all", "--ro-bind", "/", "/", "true"},
                       process::current_environment(), {.time_limit = std::chrono::seconds(30)});
  };
  auto alone = [&] {
    std::vector<double> v;
    for (int i = 0; i < 7; ++i) v.push_back(timed_on(util::runtime::blocking(), start_sandbox));
    return median(v);
  };
  // 24 summaries queued on `lane`, then one sandbox start on the blocking
  // pool while they run; three rounds.
  auto beside = [&](asio::io_context& lane) {
    std::vector<double> v;
    for (int round = 0; round < 3; ++round) {
      std::vector<std::future<void>> summaries;
      for (int i = 0; i < 24; ++i) {
        auto p = std::make_shared<std::promise<void>>();
        summaries.push_back(p->get_future());
        asio::post(lane, [p, &base] {
          (void)summary_ms(base / "big");
          p->set_value();
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      v.push_back(timed_on(util::runtime::blocking(), start_sandbox));
      for (auto& f : summaries) f.wait();
    }
    return median(v);
  };
  const double idle = alone();
  const double with_lane = beside(util::runtime::walks());
  const double with_pool = beside(util::runtime::blocking());
  std::printf("beside: a bubblewrap start through the blocking pool %.1f ms alone; during 24 summaries on their "
              "own lane %.1f ms (%.2fx); during 24 summaries on the blocking pool (before) %.1f ms (%.2fx)\n",
              idle, with_lane, with_lane / idle, with_pool, with_pool / idle);
  fs::remove_all(base);
  return 0;
}
