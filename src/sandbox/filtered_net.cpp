/*
 * Carries a launch from the application to its helper process and recognises the helper when it
 * starts. On the sending side spec_text turns the launch into JSON, launch_spec_memfd puts that in
 * memory, and handoff_path and helper_argv name it on the new command line. In the started process
 * run_helper_from_args finds the switch and passes the path on. parse_spec is the inverse of
 * spec_text, so a key added to one has to be added to the other.
 */
#include "sandbox/filtered_net.hpp"

#include <cstdio>
#include <filesystem>
#include <limits>

#include "self_exec/self_exec.hpp"
#include "util/format.hpp"
#include "util/json.hpp"
#include "util/sealed_memfd.hpp"
#include "util/strict_json.hpp"

namespace holvik::sandbox::filtered_net {

namespace {

// More descriptors than any launch hands on, and numbers below the
// process's usual limit.
constexpr size_t kMaxFds = 512;
constexpr int64_t kMaxFdNumber = 1023;

}  // namespace

// Unset optionals, an empty mirror list and a true filter_network are left out, since the defaults
// of FilteredLaunchSpec restore them on reading.
std::string spec_text(const FilteredLaunchSpec& spec) {
  Json j = Json::object();
  j["version"] = spec.version;
  j["bwrap_argv"] = spec.bwrap_argv;
  j["proxy_port"] = spec.proxy_port;
  if (spec.options_end) j["options_end"] = *spec.options_end;
  j["fds"] = spec.fds;
  j["path"] = spec.path;
  if (!spec.filter_network) j["filter_network"] = false;
  if (!spec.mirrors.empty()) {
    Json mirrors = Json::array();
    for (const auto& m : spec.mirrors) {
      Json item = {{"lower", m.lower}, {"upper", m.upper}, {"work", m.work}, {"merged", m.merged},
                   {"lower_path", m.lower_path}, {"upper_path", m.upper_path}, {"work_path", m.work_path}};
      if (!m.controls.empty()) {
        Json controls = Json::array();
        // controls is already an array, so each pair goes in as a two-element array, the shape
        // parse_spec checks for.
        for (const auto& [path, number] : m.controls) controls.push_back({path, number});
        item["controls"] = std::move(controls);
      }
      mirrors.push_back(std::move(item));
    }
    j["mirrors"] = std::move(mirrors);
  }
  if (spec.gate_fd) j["gate_fd"] = *spec.gate_fd;
  if (spec.lifeline_fd) j["lifeline_fd"] = *spec.lifeline_fd;
  // An indent of -1 keeps everything on one line. Bytes that are not UTF-8 become U+FFFD, where
  // the default handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

util::Result<FilteredLaunchSpec> parse_spec(std::string_view text) {
  return util::json::decode(text, [](const util::json::Reader& r, const Json& root) {
    auto rec = r.record(root, "struct FilteredLaunchSpec",
                        {"version", "bwrap_argv", "proxy_port", "options_end", "fds", "path", "filter_network", "mirrors",
                         "gate_fd", "lifeline_fd"});
    FilteredLaunchSpec spec;
    // The required fields are looked up before any is decoded, so a missing one is reported ahead
    // of a bad value in another.
    const Json& version = rec.require("version");
    const Json& argv = rec.require("bwrap_argv");
    const Json& port = rec.require("proxy_port");
    uint64_t v = r.u64(version);
    if (v > std::numeric_limits<uint8_t>::max()) r.fail(version, util::format("invalid value: integer `{}`, expected u8", v));
    spec.version = static_cast<uint8_t>(v);
    spec.bwrap_argv = r.strings(argv);
    uint64_t p = r.u64(port);
    // Checked before the cast, which would turn 65536 into port 0.
    if (p > std::numeric_limits<uint16_t>::max()) r.fail(port, util::format("invalid value: integer `{}`, expected u16", p));
    spec.proxy_port = static_cast<uint16_t>(p);
    if (const Json* end = rec.find("options_end")) {
      uint64_t e = r.u64(*end);
      // Needs bwrap_argv decoded already. For ["bwrap", "--unshare-all", "--", "sh"] only 2
      // passes; 4 stops at the size test, which keeps the lookup in bounds.
      if (e >= spec.bwrap_argv.size() || spec.bwrap_argv[e] != "--") r.fail(*end, "options_end does not name a \"--\"");
      spec.options_end = static_cast<size_t>(e);
    }
    if (const Json* fds = rec.find("fds")) {
      r.items(*fds, [&](const Json& item) {
        int64_t fd = r.i64(item);
        // 0 to 2 are the standard streams, so 3 is the lowest number accepted and 1023 the
        // highest.
        if (fd < 3 || fd > kMaxFdNumber) r.fail(item, util::format("descriptor {} out of range", fd));
        spec.fds.push_back(static_cast<int>(fd));
      });
      if (spec.fds.size() > kMaxFds) r.fail(*fds, "too many descriptors");
    }
    if (const Json* path = rec.find("path")) spec.path = r.string(*path);
    if (const Json* filter = rec.find("filter_network")) spec.filter_network = r.boolean(*filter);
    // Both keys follow one rule, so the loop pairs each with the field it fills; an absent key
    // leaves its field unset.
    for (auto [key, field] : {std::pair{"gate_fd", &spec.gate_fd}, std::pair{"lifeline_fd", &spec.lifeline_fd}})
      if (const Json* given = rec.find(key)) {
        int64_t fd = r.i64(*given);
        if (fd < 3 || fd > kMaxFdNumber) r.fail(*given, util::format("descriptor {} out of range", fd));
        *field = static_cast<int>(fd);
      }
    if (const Json* mirrors = rec.find("mirrors")) {
      r.items(*mirrors, [&](const Json& item) {
        auto m = r.record(item, "struct MirrorLayers",
                          {"lower", "upper", "work", "merged", "lower_path", "upper_path", "work_path", "controls"});
        auto number = [&](const char* key) {
          const Json& v = m.require(key);
          int64_t fd = r.i64(v);
          if (fd < 3 || fd > kMaxFdNumber) r.fail(v, util::format("descriptor {} out of range", fd));
          return static_cast<int>(fd);
        };
        // Braced values are evaluated left to right, so the first bad key in this order is the one
        // reported. The controls start empty and are added through back() below.
        spec.mirrors.push_back({number("lower"), number("upper"), number("work"), number("merged"),
                                r.string(m.require("lower_path")), r.string(m.require("upper_path")),
                                r.string(m.require("work_path")), {}});
        if (const Json* controls = m.find("controls")) {
          r.items(*controls, [&](const Json& pair) {
            if (!pair.is_array() || pair.size() != 2) r.fail(pair, "expected [path, descriptor]");
            int64_t fd = r.i64(pair[1]);
            if (fd < 3 || fd > kMaxFdNumber) r.fail(pair[1], util::format("descriptor {} out of range", fd));
            spec.mirrors.back().controls.emplace_back(r.string(pair[0]), static_cast<int>(fd));
          });
          if (spec.mirrors.back().controls.size() > kMaxFdNumber) r.fail(*controls, "too many Mirror control files");
        }
      });
      if (spec.mirrors.size() > kMaxFds) r.fail(*mirrors, "too many Mirror folders");
    }
    return spec;
  });
}

util::Result<util::UniqueFd> launch_spec_memfd(const FilteredLaunchSpec& spec) {
  return util::sealed_memfd("holvik-filtered-launch", spec_text(spec));
}

// "self" is whichever process opens the path, so `fd` must be the number the hand-off has in the
// helper, not in the process that builds the command line.
std::string handoff_path(int fd) { return util::format("/proc/self/fd/{}", fd); }

util::Result<std::vector<std::string>> helper_argv(const std::string& spec_path) {
  // Started by our own process image (the process room's forked child, or
  // the terminal's trampoline, which is our executable): its /proc/self/exe
  // is the very file we were started from, even once replaced on disk. Our
  // kept descriptor (/proc/<pid>/fd/<n>) would be the same file, but a child
  // already confined to its Landlock domain may not reach another process's
  // descriptors (EACCES).
  std::error_code ec;
  // With the error_code overload a failed lookup counts as absent and does not throw, so it takes
  // the fallback too.
  if (!std::filesystem::exists("/proc/self/exe", ec)) {  // no /proc: the executable by its path
    auto exe = self_exec::helper_path();
    if (!exe.ok()) return util::err(exe.error());
    return std::vector<std::string>{exe.value(), kHelperSwitch, spec_path};
  }
  return std::vector<std::string>{"/proc/self/exe", kHelperSwitch, spec_path};
}

// To be called before the application's normal start, which goes ahead only on an empty result.
// Arguments after the path are ignored.
std::optional<int> run_helper_from_args(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kHelperSwitch) return std::nullopt;
  if (argc < 3) {
    std::fputs("holvik filtered network helper: missing spec path\n", stderr);
    return 2;
  }
  auto result = run_helper_inner(argv[2]);
  // Passed on unchanged, so a sandbox status of 1 or 2 looks like the helper's own; only the
  // helper's failures print the line on stderr.
  if (result.ok()) return result.value();
  std::string line = util::format("holvik filtered network helper: {}\n", result.error());
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace holvik::sandbox::filtered_net
