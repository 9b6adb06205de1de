// Shell start-up files and desktop entries of any content: the scans never
// crash or hang, an extracted value never spans a line, and every file the
// extraction takes a value from is one the scan reports.
// sources: src/discovery/credentials.cpp src/discovery/host.cpp src/discovery/linux.cpp src/process/find.cpp src/state/read_file.cpp src/util/text.cpp src/util/format.cpp src/util/unique_fd.cpp
// packages: re2 nlohmann_json
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/credentials.hpp"
#include "discovery/linux.hpp"

using namespace holvik::discovery;
namespace fs = std::filesystem;

namespace {

// A private home for the files, removed when the run ends.
struct FixtureRoot {
  fs::path dir;
  FixtureRoot() {
    std::string tmpl = (fs::temp_directory_path() / "holvik-fuzz-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "home/u/.config/fish");
  }
  ~FixtureRoot() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& root() {
  static FixtureRoot fixture;
  return fixture.dir;
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line names the variable; the rest is the file.
  size_t nl = text.find('\n');
  std::string name(nl == std::string_view::npos ? "API_KEY" : text.substr(0, std::min<size_t>(nl, 40)));
  std::string_view body = nl == std::string_view::npos ? text : text.substr(nl + 1);
  Host host = Host::with(root(), "/home/u", nullptr, "u", "/usr/bin");
  put(root() / "home/u/.bashrc", body);
  put(root() / "home/u/.config/fish/config.fish", body);
  put(root() / "home/u/x.desktop", body);

  holvik::profile::Profile p;
  p.credentials.push_back({name, {}, true, std::nullopt});
  auto scanned = scan_shell_rc_files(host, name);
  for (const auto& [location, value] : extract_credential_values(host, name, {p})) {
    if (value.find('\n') != std::string::npos) std::abort();
    if (std::find(scanned.begin(), scanned.end(), location) == scanned.end()) std::abort();
  }
  (void)linux::parse_exec(host, "/home/u/x.desktop");
  return 0;
}
