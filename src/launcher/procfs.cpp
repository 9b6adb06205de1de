/*
 * Shows a sandboxed tool CPU and memory figures cut to its session's limits. procfs_overlay reads
 * the host's proc files, writes edited copies into the session's directory and records which path
 * each covers; add_procfs_binds turns those records into descriptors and bubblewrap arguments.
 * start_procfs_refreshers then spawns coroutines that rewrite the stat and meminfo copies in
 * place. The overlay and a coroutine share an atomic stop flag: dropping the overlay sets it and
 * removes the directory, without waiting for the coroutine.
 */
#include "launcher/procfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "async/blocking.hpp"
#include "launcher/prepare.hpp"
#include "launcher/scope.hpp"
#include "state/read_file.hpp"
#include "util/format.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"

namespace holvik::launcher {

namespace fs = std::filesystem;

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(500);
constexpr auto kLookupBackoffCap = std::chrono::seconds(60);
constexpr size_t kProcFileCap = 8 * 1024 * 1024;
constexpr uint64_t kMiB = 1024 * 1024;

std::optional<std::string> read_text(const fs::path& path) {
  auto r = state::read_regular_file(path, kProcFileCap);
  if (!r.ok() || !r.value()) return std::nullopt;
  return std::move(*r.value());
}

// Creates the file (it must not exist yet) with the text.
bool create_with(const fs::path& file, std::string_view text) {
  // O_EXCL refuses a name already taken, a symbolic link included, so a leftover is not
  // overwritten. The text goes in through a second open in rewrite_in_place, which needs the file
  // to exist.
  util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return false;
  return rewrite_in_place(file, text);
}

// Lines without their end; a carriage return before the newline dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The views point into the caller's text, which must outlive them. A final newline adds no empty
  // line: "a\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole word must be digits and fit T: "12x", "-1" and the empty word give none, and so does
// "4294967296" for uint32_t.
template <class T>
std::optional<T> decimal(std::string_view w) {
  if (w.empty() || w.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

// The memory limit in bytes: saturating, at least 1 KiB.
uint64_t limit_bytes(uint64_t memory_mb) {
  // Dividing the maximum tests for overflow without overflowing: a memory_mb above 17592186044415
  // becomes kMax. A memory_mb of 0 gives 1024.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return std::max<uint64_t>(memory_mb > kMax / kMiB ? kMax : memory_mb * kMiB, 1024);
}

// Rounds up without adding to bytes first, which could wrap near the maximum: 1024 gives 1, 1025
// gives 2.
uint64_t kib_ceil(uint64_t bytes) { return bytes / 1024 + (bytes % 1024 != 0); }

// Four CPUs give "0-3"; 0 and 1 both give "0", which also keeps n - 1 from wrapping.
std::string cpu_range(uint32_t n) { return n <= 1 ? "0\n" : util::format("0-{}\n", n - 1); }

// Splits the host text at blank lines and keeps the first n blocks with a line starting with
// "processor", unchanged and in host order. Other blocks are dropped; none when no processor block
// is found.
std::optional<std::string> synthetic_cpuinfo(const std::string& host, uint32_t n) {
  std::vector<std::string_view> blocks;
  size_t start = 0;
  for (;;) {
    size_t end = host.find("\n\n", start);
    std::string_view block = std::string_view(host).substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool processor = false;
    for (auto line : lines_of(block)) {
      size_t first = line.find_first_not_of(" \t\f\v");
      if (first != std::string_view::npos && line.substr(first).starts_with("processor")) processor = true;
    }
    if (processor && block.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) blocks.push_back(block);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  if (blocks.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < std::min<size_t>(blocks.size(), n); ++i) {
    if (i) out += "\n\n";
    out += blocks[i];
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  out += '\n';
  return out;
}

bool write_sys_cpu(const fs::path& dir, uint32_t n) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  // create_directories answers false for a directory that is already there, so this also fails
  // when remove_all could not clear an old one.
  if (!fs::create_directories(dir, ec) || ec) return false;
  for (const char* name : {"online", "present", "possible"})
    if (!create_with(dir / name, cpu_range(n))) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (::mkdir((dir / util::format("cpu{}", i)).c_str(), 0755) != 0) return false;
  return true;
}

// Parameters are taken by value because the coroutine runs on after the call that spawned it. The
// rewrite cannot create files, so a tick after the overlay's directory is gone just fails.
asio::awaitable<void> stat_loop(std::shared_ptr<std::atomic<bool>> stop, fs::path file, uint32_t cpus) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop->load()) {
    if (auto host = read_text("/proc/stat"))
      if (auto text = synthetic_proc_stat(*host, cpus)) (void)rewrite_in_place(file, *text);
    timer.expires_after(kPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Each tick checks or looks up the scope's cgroup, then writes its usage into base, the host text
// read when the loop was started. Lines passed through from base therefore stay the same while the
// loop runs.
asio::awaitable<void> meminfo_loop(std::shared_ptr<std::atomic<bool>> stop, fs::path file, std::string unit,
                                   uint64_t memory_mb, std::string base, fs::path cgroup_root) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const uint64_t fallback = limit_bytes(memory_mb);
  std::optional<fs::path> group;
  auto backoff = std::chrono::steady_clock::duration(kPeriod);
  auto next_lookup = std::chrono::steady_clock::now();
  while (!stop->load()) {
    std::error_code ec;
    // A group whose memory.current has gone is forgotten. The last successful lookup left
    // next_lookup in the past, so a new lookup follows in this same tick.
    if (group && !fs::exists(*group / "memory.current", ec)) group.reset();
    if (!group && std::chrono::steady_clock::now() >= next_lookup) {
      // Runs on the blocking pool, away from this coroutine's executor. The references stay valid
      // because unit and cgroup_root live in the coroutine's frame, suspended meanwhile.
      auto lookup = [&unit, &cgroup_root] { return resolve_scope_cgroup_path(unit, cgroup_root); };
      group = co_await async::on_blocking_pool(lookup);
      if (group && !fs::exists(*group / "memory.current", ec)) group.reset();
      if (group) {
        backoff = kPeriod;
      } else {
        // Looked for in vain (no such group, or hybrid cgroups): each
        // further attempt waits twice as long, up to a minute.
        next_lookup = std::chrono::steady_clock::now() + backoff;
        // The wait just set used the value before doubling: 0.5, 1, 2, 4, 8, 16 and 32 s, then 60
        // s, as 64 is cut to the cap.
        backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kLookupBackoffCap);
      }
    }
    // The lookup may have taken a while, so the flag is read again before the file is touched.
    if (group && !stop->load())
      if (auto usage = read_u64_file(*group / "memory.current")) {
        // The smaller of the configured limit and the group's own maximum is shown; if no maximum
        // is returned, the configured one stands.
        uint64_t limit = fallback;
        if (auto max = read_cgroup_memory_max(*group)) limit = std::min(limit, *max);
        (void)rewrite_in_place(file, synthetic_meminfo_with_usage(base, limit, usage));
      }
    timer.expires_after(kPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

Refresher& Refresher::operator=(Refresher&& other) noexcept {
  if (this != &other) {
    // The running loop holds its own share of the flag, so overwriting stop_ would not end it; it
    // has to be told first.
    abort();
    stop_ = std::move(other.stop_);
  }
  return *this;
}

// Just asks: the loop sees the flag at its next check. A default, moved-from or already aborted
// object holds a null pointer, and the call does nothing.
void Refresher::abort() {
  if (stop_) stop_->store(true);
  stop_.reset();
}

// The destructor removes whatever dir names, so the source must be left with an empty path; a
// plain move does not guarantee that. procfs_overlay relies on this when it moves its local into
// the returned optional.
ProcfsOverlay::ProcfsOverlay(ProcfsOverlay&& other) noexcept
    : dir(std::exchange(other.dir, {})),
      memory_mb(other.memory_mb),
      binds(std::move(other.binds)),
      stat_file(std::move(other.stat_file)),
      meminfo_file(std::move(other.meminfo_file)),
      cpus(other.cpus),
      stat_updater(std::move(other.stat_updater)),
      meminfo_updater(std::move(other.meminfo_updater)) {}

ProcfsOverlay::~ProcfsOverlay() {
  stat_updater.abort();
  meminfo_updater.abort();
  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// Prints a new total, the kept CPUs by number, then the other lines in host order. With cpus = 2,
// the lines "cpu0 10 5", "cpu1 20 1" and "cpu2 7 7" become a total of "cpu 30 6" followed by cpu0
// and cpu1.
std::optional<std::string> synthetic_proc_stat(std::string_view host_stat, uint32_t cpus) {
  struct CpuLine {
    uint32_t k;
    std::vector<uint64_t> values;
  };
  std::vector<CpuLine> kept;
  std::vector<std::string_view> others;
  for (auto line : lines_of(host_stat)) {
    // The space makes this match the host's total but not "cpu0".
    if (line.starts_with("cpu ")) continue;
    auto words = words_of(line);
    std::optional<uint32_t> k;
    if (!words.empty() && words[0].starts_with("cpu")) k = decimal<uint32_t>(words[0].substr(3));
    std::vector<uint64_t> values;
    if (k)
      for (size_t i = 1; i < words.size(); ++i)
        if (auto v = decimal<uint64_t>(words[i])) values.push_back(*v);
    if (k && !values.empty()) {
      if (*k < cpus) kept.push_back({*k, std::move(values)});
      continue;
    }
    others.push_back(line);
  }
  if (kept.empty()) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(), [](const CpuLine& a, const CpuLine& b) { return a.k < b.k; });
  // The widest line sets the number of columns; a shorter one counts as 0 where it has no value.
  size_t columns = 0;
  for (const auto& c : kept) columns = std::max(columns, c.values.size());
  std::vector<uint64_t> sum(columns, 0);
  for (const auto& c : kept)
    for (size_t i = 0; i < c.values.size(); ++i)
      sum[i] = sum[i] > std::numeric_limits<uint64_t>::max() - c.values[i] ? std::numeric_limits<uint64_t>::max()
                                                                             : sum[i] + c.values[i];
  std::string out = "cpu";
  for (uint64_t v : sum) out += util::format(" {}", v);
  out += '\n';
  for (const auto& c : kept) {
    out += util::format("cpu{}", c.k);
    for (uint64_t v : c.values) out += util::format(" {}", v);
    out += '\n';
  }
  for (auto line : others) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string synthetic_meminfo_with_usage(std::string_view host_meminfo, uint64_t limit_bytes,
                                         std::optional<uint64_t> usage_bytes) {
  const uint64_t total = limit_bytes <= 1024 ? 1 : kib_ceil(limit_bytes);
  uint64_t free = total;
  // Usage above the limit gives 0, where a plain subtraction would wrap. With 524288 KiB in total,
  // 1025 bytes used round up to 2 KiB and leave 524286.
  if (usage_bytes) free = total - std::min(kib_ceil(*usage_bytes), total);
  auto value_line = [](std::string_view key, uint64_t kib) {
    std::string number = std::to_string(kib);
    if (number.size() < 12) number.insert(0, 12 - number.size(), ' ');
    return util::format("{}: {} kB\n", key, number);
  };
  // Compared with the whole key before the colon, so "Cached" does not match "SwapCached". Keys
  // handled nowhere here pass through with the host's figures.
  static constexpr std::string_view kZeroed[] = {"Slab",       "Shmem",     "Cached",     "Buffers",      "SwapFree",
                                                 "SwapTotal",  "SwapCached", "SUnreclaim", "KReclaimable", "SReclaimable"};
  bool seen_total = false, seen_free = false, seen_available = false;
  std::string out;
  for (auto line : lines_of(host_meminfo)) {
    if (line.starts_with("MemTotal:")) {
      out += value_line("MemTotal", total);
      seen_total = true;
    } else if (line.starts_with("MemFree:")) {
      out += value_line("MemFree", free);
      seen_free = true;
    } else if (line.starts_with("MemAvailable:")) {
      out += value_line("MemAvailable", free);
      seen_available = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos &&
                                              std::find(std::begin(kZeroed), std::end(kZeroed), line.substr(0, colon)) !=
                                                  std::end(kZeroed)) {
      out += value_line(line.substr(0, colon), 0);
    } else {
      out += line;
      out += '\n';
    }
  }
  if (!seen_total) out += value_line("MemTotal", total);
  if (!seen_free) out += value_line("MemFree", free);
  if (!seen_available) out += value_line("MemAvailable", free);
  return out;
}

bool rewrite_in_place(const fs::path& file, std::string_view text) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; the fstat check then
  // refuses whatever is not a regular file.
  util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size_t done = 0;
  // pwrite may take part of the text, so the loop goes on from done. Zero bytes written counts as
  // a failure, or the loop could spin for ever.
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // Writing 900 bytes over 1000 leaves the old last 100, which this removes.
  return ::ftruncate(fd.get(), static_cast<off_t>(text.size())) == 0;
}

std::optional<ProcfsOverlay> procfs_overlay(const fs::path& config_dir, const util::Uuid& session_id,
                                            std::optional<uint32_t> cpu_percent, std::optional<uint64_t> memory_mb) {
  if (!cpu_percent && !memory_mb) return std::nullopt;
  ProcfsOverlay o;
  std::error_code ec;
  fs::path dir = config_dir / "ephemeral" / "procfs-overlay" / session_id.hyphenated();
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  o.dir = dir;  // removed with the overlay from here on
  o.memory_mb = memory_mb;
  o.cpus = host_cpu_count();
  if (cpu_percent) {
    o.cpus = visible_cpu_count(*cpu_percent, o.cpus);
    if (auto host = read_text("/proc/cpuinfo"))
      if (auto text = synthetic_cpuinfo(*host, o.cpus); text && create_with(dir / "cpuinfo", *text))
        o.binds.emplace_back(dir / "cpuinfo", "/proc/cpuinfo");
    if (auto host = read_text("/proc/stat"))
      if (auto text = synthetic_proc_stat(*host, o.cpus); text && create_with(dir / "stat", *text)) {
        o.stat_file = dir / "stat";
        o.binds.emplace_back(dir / "stat", "/proc/stat");
      }
    if (write_sys_cpu(dir / "sys-cpu", o.cpus)) o.binds.emplace_back(dir / "sys-cpu", "/sys/devices/system/cpu");
  }
  if (memory_mb) {
    // No usage is passed yet, so the first text shows the whole limit as free until a refresher
    // writes.
    if (auto host = read_text("/proc/meminfo"))
      if (create_with(dir / "meminfo", synthetic_meminfo_with_usage(*host, limit_bytes(*memory_mb), std::nullopt))) {
        o.meminfo_file = dir / "meminfo";
        o.binds.emplace_back(dir / "meminfo", "/proc/meminfo");
      }
  }
  // Returning none destroys o, which removes the directory again.
  if (o.binds.empty()) return std::nullopt;
  return o;
}

void add_procfs_binds(sandbox::bubblewrap::BwrapArgs& args, const ProcfsOverlay& overlay) {
  int next = sandbox::bubblewrap::kFirstSourceFd;
  // Starts above the highest target in use, so a new descriptor number cannot collide with an
  // earlier source.
  for (const auto& s : args.sources) next = std::max(next, s.target + 1);
  std::vector<std::string> extra;
  for (const auto& [file, covers] : overlay.binds) {
    // O_PATH refers to the inode without opening it for reading, and works for the sys-cpu
    // directory too. An entry that cannot be opened is skipped without using up a number.
    util::UniqueFd fd(::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    extra.insert(extra.end(), {"--ro-bind-fd", std::to_string(next), covers});
    args.sources.push_back({std::move(fd), next, file});
    ++next;
  }
  if (!extra.empty()) splice_before_bwrap_terminator(args, extra);
}

// The loop and the Refresher share one flag, so a caller that discards the result stops the loop.
Refresher spawn_proc_stat_updater(fs::path stat_file, uint32_t cpus) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  util::runtime::spawn(stat_loop(stop, std::move(stat_file), cpus));
  return Refresher(stop);
}

Refresher spawn_meminfo_updater(fs::path meminfo_file, std::string scope_unit, uint64_t memory_mb, std::string host_meminfo,
                                fs::path cgroup_root) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  util::runtime::spawn(meminfo_loop(stop, std::move(meminfo_file), std::move(scope_unit), memory_mb,
                                    std::move(host_meminfo), std::move(cgroup_root)));
  return Refresher(stop);
}

// The loops get their own copies of path and settings, so the overlay can be moved afterwards. A
// second call replaces the updaters it starts, which stops the earlier loops.
void start_procfs_refreshers(ProcfsOverlay& overlay, const std::optional<std::string>& scope_unit) {
  if (overlay.stat_file) overlay.stat_updater = spawn_proc_stat_updater(*overlay.stat_file, overlay.cpus);
  if (overlay.meminfo_file && overlay.memory_mb && scope_unit)
    if (auto host = read_text("/proc/meminfo"))
      overlay.meminfo_updater =
          spawn_meminfo_updater(*overlay.meminfo_file, *scope_unit, *overlay.memory_mb, std::move(*host));
}

}  // namespace holvik::launcher
