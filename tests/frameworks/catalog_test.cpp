// The framework catalogue: its fixed table, the detect and binds rules on a
// fixture host, binds_for and the page's view.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "discovery/host_fixture.hpp"
#include "frameworks/catalog.hpp"
#include "frameworks/device_ids.hpp"
#include "frameworks/view.hpp"
#include "sandbox/path_ops.hpp"
#include "sandbox/trust.hpp"

namespace holvik::frameworks {
namespace {

using testing::FixtureHost;
using K = FrameworkBind::Kind;

// What the table below says about one catalogue entry. For `warning` it holds only whether a text
// is present, and names and summaries are merely checked for not being empty, so most wording can
// change without touching the table.
struct Row {
  const char* id;
  const char* category;
  bool default_on;
  bool warning;
};

// The whole table: order, ids, categories, defaults and which rows warn.
constexpr Row kRows[] = {
    {"python-system", "language", true, false},  {"pyenv", "language", true, false},
    {"conda", "language", true, false},          {"pipx", "packagemanager", true, false},
    {"poetry", "packagemanager", true, false},   {"node-system", "language", true, false},
    {"nvm", "language", true, false},            {"volta", "language", true, false},
    {"fnm", "language", true, false},            {"pnpm", "packagemanager", true, false},
    {"bun", "language", true, false},            {"deno", "language", true, false},
    {"go", "language", true, false},             {"cpp", "language", true, false},
    {"cmake-build", "buildtool", true, false},   {"pkg-config", "buildtool", true, false},
    {"git-config", "git", true, false},          {"ml-caches", "ml", true, false},
    {"ollama", "ml", true, false},               {"gpu-nvidia", "device", true, true},
    {"gpu-amd-rocm", "device", true, true},      {"gpu-intel", "device", true, true},
    {"camera", "device", false, true},           {"microphone", "device", false, true},
    {"usb-storage", "device", false, true},      {"usb-serial", "device", false, true},
    {"bluetooth", "device", false, true},        {"printer-cups", "device", false, false},
    {"smartcard", "device", false, true},        {"system-jvm", "language", false, false},
    {"sdkman", "language", false, false},        {"jenv", "language", true, false},
    {"gradle", "buildtool", true, false},        {"maven", "packagemanager", true, false},
    {"kotlin", "language", true, false},         {"scala", "language", true, false},
    {"ruby-system", "language", true, false},    {"rbenv", "language", true, false},
    {"rvm", "language", true, false},            {"bundler", "packagemanager", true, false},
    {"asdf", "language", true, false},           {"mise", "language", true, false},
    {"dotnet", "language", true, false},         {"kubectl", "buildtool", false, true},
    {"helm", "buildtool", true, false},          {"aws-cli", "buildtool", false, true},
    {"gcloud", "buildtool", false, true},        {"azure-cli", "buildtool", false, true},
    {"terraform", "buildtool", true, false},     {"ghcup", "language", true, false},
    {"juliaup", "language", true, false},        {"r-lang", "language", true, false},
    {"php-composer", "language", true, false},   {"elixir", "language", true, false},
    {"swift-linux", "language", true, false},
};

// Turns binds into plain pairs of kind and path text, keeping their order. Comparing the result
// with a literal list therefore checks the order of the binds as well as their content.
std::vector<std::pair<K, std::string>> flat(const std::vector<FrameworkBind>& binds) {
  std::vector<std::pair<K, std::string>> out;
  for (const auto& b : binds) out.emplace_back(b.kind, b.path.string());
  return out;
}

// The id must be one the catalogue holds, because a reference cannot say "not found". A miss is
// reported together with the id that was asked for.
const FrameworkDef& row(std::string_view id) {
  const FrameworkDef* def = find_framework(id);
  EXPECT_NE(def, nullptr) << id;
  return *def;
}

TEST(FrameworkCatalog, TableHasEveryRowInOrder) {
  auto catalog = framework_catalog();
  // This has to stop the test on a mismatch: the loop uses the catalogue's index on kRows, so a
  // longer catalogue would read past the end of the array.
  ASSERT_EQ(catalog.size(), std::size(kRows));
  for (size_t i = 0; i < catalog.size(); ++i) {
    SCOPED_TRACE(kRows[i].id);
    EXPECT_EQ(catalog[i].id, kRows[i].id);
    EXPECT_EQ(category_word(catalog[i].category), kRows[i].category);
    EXPECT_EQ(catalog[i].default_on, kRows[i].default_on);
    EXPECT_EQ(catalog[i].warning.has_value(), kRows[i].warning);
    // Checked in both directions: device rows must answer true and rows of the other categories
    // false. The string_view makes this a comparison of text instead of pointers.
    EXPECT_EQ(is_device_framework(catalog[i].id), std::string_view(kRows[i].category) == "device");
    EXPECT_FALSE(catalog[i].name.empty());
    EXPECT_FALSE(catalog[i].summary.empty());
  }
  EXPECT_EQ(row("gpu-nvidia").name, "NVIDIA GPU (CUDA)");
  // The searched piece spans the blank line between two paragraphs and the sign after "driver", so
  // the paragraph break and the non-ASCII character are pinned too.
  EXPECT_NE(row("gpu-nvidia").warning->find("the same card. Safe only if you trust what's running in the "
                                            "project.\n\nNVML caveat: on driver ≥ 515"),
            std::string_view::npos);
  EXPECT_EQ(row("kubectl").summary, "~/.kube (cluster credentials)");
  // Lookup respects case: this id differs from a real one only in its capitals and must find
  // nothing.
  EXPECT_EQ(find_framework("GPU-nvidia"), nullptr);
}

// Every entry of every row is well formed: with all its paths present on the
// host, each non-listing entry gives exactly one bind of its kind.
TEST(FrameworkCatalog, EveryEntryBindsWhenItsPathExists) {
  // One fixture serves every row, so the paths made for one row are still there when the next is
  // examined.
  FixtureHost fx;
  for (const FrameworkDef& def : framework_catalog()) {
    size_t expected = 0;
    std::string_view rest = def.binds;
    // The binds of a row are one string of "kind:path" entries parted by spaces, and each pass
    // cuts one off the front. For "ro:~/a rw:/b" the first pass takes "ro:~/a" and leaves "rw:/b";
    // the second finds no space, takes it whole and empties the rest, which ends the loop.
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      std::string_view entry = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
      // Two spaces in a row give an empty entry, which is neither a bind nor an error.
      if (entry.empty()) continue;
      // Kind and path are split at the first colon, so a later colon would stay part of the path.
      std::string_view kind = entry.substr(0, entry.find(':'));
      ASSERT_TRUE(kind == "ro" || kind == "rw" || kind == "rw+" || kind == "env") << def.id << ": " << entry;
      std::string path(entry.substr(entry.find(':') + 1));
      ASSERT_TRUE(path.starts_with("/") || path.starts_with("~/") || path.starts_with("$XDG_RUNTIME_DIR/"))
          << def.id << ": " << entry;
      // These two kinds are allowed only for paths below the home folder.
      if (kind == "rw+" || kind == "env") {
        ASSERT_TRUE(path.starts_with("~/")) << def.id;
      }
      // The number of binds from a listing entry depends on what its directory holds, so such an
      // entry is checked for form only and left out of the count.
      if (path.find('*') != std::string::npos) continue;
      // Puts the fixture's own values in place of the leading placeholder: "~/.nvm" becomes
      // "/home/u/.nvm". At most one of the two can apply, since a replaced path starts with a
      // slash.
      for (auto [from, to] : {std::pair{"~/", "/home/u/"}, {"$XDG_RUNTIME_DIR/", "/run/user/1000/"}})
        if (path.starts_with(from)) path = to + path.substr(std::string_view(from).size());
      // "$USER" is five characters long, hence the 5; "/media/$USER" becomes "/media/u".
      if (auto at = path.find("$USER"); at != std::string::npos) path.replace(at, 5, "u");
      // Everything is made as a directory, even where a real host would have a file or a device
      // node. The count below relies on the path existing, whatever its type.
      fx.dir(path);
      ++expected;
    }
    // An exact count catches both an entry that gives no bind and one that gives more than one.
    EXPECT_EQ(binds_of(def, fx.host, BindMode::Plan).size(), expected) << def.id;
  }
}

// Every row against a fixture home where all its paths exist: nothing the
// host runs from (version managers, ~/.local/bin, toolchains, start-up
// scripts) is bound writable, and the home folders a row writes are
// per-environment. Only the opt-in cloud credential rows keep a writable
// host folder (their whole point is the host's login).
TEST(FrameworkCatalog, NoRowBindsAHomeFolderTheHostRunsFromWritable) {
  // Works in two passes over the catalogue. The paths of all rows are made first, so that each row
  // is then judged on a home where the folders of the other rows exist as well.
  FixtureHost fx;
  const std::vector<std::filesystem::path> homes{"/home/u"};
  // Maps a row's id to its writable home paths, each followed by a space.
  std::map<std::string, std::string> writable_home;
  for (const FrameworkDef& def : framework_catalog()) {
    std::string_view rest = def.binds;
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      std::string entry(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
      std::string path = entry.substr(entry.find(':') + 1);
      if (path.starts_with("~/") && path.find('*') == std::string::npos) fx.dir("/home/u/" + path.substr(2));
    }
  }
  for (const FrameworkDef& def : framework_catalog()) {
    // The full list is kept because the check on nested places has to search it for a matching
    // read-only bind.
    const auto all = binds_of(def, fx.host, BindMode::Plan);
    for (const FrameworkBind& b : all) {
      // Binds outside the home, such as device nodes, are not judged here.
      if (!sandbox::path_strictly_under(b.path, "/home/u")) continue;
      if (b.kind == K::Rw) writable_home[std::string(def.id)] += b.path.string() + " ";
      if (b.kind == K::Rw)
        EXPECT_FALSE(sandbox::trust::runs_on_host(b.path, homes)) << def.id << ": " << b.path;
      // A writable host folder never holds a place the host runs from
      // that stays writable (the catalogue re-binds it read-only).
      if (b.kind == K::Rw)
        for (const auto& place : sandbox::trust::host_run_locations(std::filesystem::path("/home/u")))
          if (sandbox::path_strictly_under(place, b.path))
            EXPECT_NE(std::find(all.begin(), all.end(), FrameworkBind::ro(place)), all.end())
                << def.id << ": " << place;
    }
  }
  // The whole map is compared, so the test fails when a further row gains a writable home folder
  // and also when one of these two loses its own. The space at the end of each value comes from
  // the joining above.
  EXPECT_EQ(writable_home, (std::map<std::string, std::string>{{"azure-cli", "/home/u/.azure "},
                                                               {"gcloud", "/home/u/.config/gcloud "}}));
  // Representative rows, as bound.
  struct Row {
    const char* id;
    // Listed in the order the row gives them. Nested paths depend on it for their reading:
    // terraform has a private cache inside a read-only folder, and azure-cli a read-only folder
    // inside a writable one, with the outer path first in both.
    std::vector<std::pair<K, std::string>> binds;
  } rows[] = {
      {"python-system", {{K::Env, "/home/u/.cache/pip"}, {K::Ro, "/home/u/.local/lib"}, {K::Ro, "/home/u/.local/bin"}}},
      {"nvm", {{K::Ro, "/home/u/.nvm"}, {K::Env, "/home/u/.npm"}}},
      {"go", {{K::Env, "/home/u/go"}, {K::Env, "/home/u/.cache/go-build"}}},
      {"gradle", {{K::Env, "/home/u/.gradle"}}},
      {"maven", {{K::Env, "/home/u/.m2"}}},
      {"terraform", {{K::Ro, "/home/u/.terraform.d"}, {K::Env, "/home/u/.terraform.d/plugin-cache"}}},
      {"ml-caches",
       {{K::Env, "/home/u/.cache/huggingface"}, {K::Env, "/home/u/.cache/torch"}, {K::Env, "/home/u/.keras"},
        {K::Env, "/home/u/.tfhub_modules"}, {K::Env, "/home/u/.config/wandb"}, {K::Env, "/home/u/.cache/wandb"},
        {K::Env, "/home/u/.mlflow"}, {K::Env, "/home/u/.cache/dvc"}}},
      {"azure-cli", {{K::Rw, "/home/u/.azure"}, {K::Ro, "/home/u/.azure/cliextensions"}}},
  };
  // Runs on the fixture filled above, so read-only entries, which need their path to exist, show
  // up here too.
  for (const auto& r : rows) EXPECT_EQ(flat(binds_of(row(r.id), fx.host, BindMode::Plan)), r.binds) << r.id;
}

TEST(FrameworkRules, ToolchainCases) {
  FixtureHost fx;
  fx.file("/usr/bin/python3", "", 0755);
  // The row itself never changes; the differing results below come from calling binds_of again
  // after the fixture has gained more paths.
  const auto& python = row("python-system");
  EXPECT_TRUE(detect(python, fx.host));
  // The pip cache is the environment's own, whether or not the host has
  // one; the host's user packages and scripts only read-only, when there.
  EXPECT_EQ(flat(binds_of(python, fx.host, BindMode::Create)),
            (std::vector<std::pair<K, std::string>>{{K::Env, "/home/u/.cache/pip"}}));
  // Create mode makes no host folder for an env bind, although the bind carries a path in the
  // host's home.
  EXPECT_FALSE(std::filesystem::exists(fx.real("/home/u/.cache/pip")));
  fx.dir("/home/u/.local/bin");
  fx.dir("/home/u/.local/lib");
  // The binds follow the row's order and not the order of creation: the bin folder was made first,
  // yet lib comes before it.
  EXPECT_EQ(flat(binds_of(python, fx.host, BindMode::Create)),
            (std::vector<std::pair<K, std::string>>{
                {K::Env, "/home/u/.cache/pip"}, {K::Ro, "/home/u/.local/lib"}, {K::Ro, "/home/u/.local/bin"}}));

  fx.dir("/home/u/.local/share/pypoetry");
  EXPECT_EQ(flat(binds_of(row("poetry"), fx.host, BindMode::Create)),
            (std::vector<std::pair<K, std::string>>{{K::Ro, "/home/u/.local/share/pypoetry"},
                                                    {K::Env, "/home/u/.cache/pypoetry"}}));

  // git-config binds what exists, read-only, and never creates it.
  EXPECT_FALSE(detect(row("git-config"), fx.host));
  // Create mode makes no difference to a read-only entry: with no file on the host there is no
  // bind.
  EXPECT_TRUE(binds_of(row("git-config"), fx.host, BindMode::Create).empty());
  EXPECT_FALSE(std::filesystem::exists(fx.real("/home/u/.gitconfig")));
  fx.file("/home/u/.gitconfig");
  EXPECT_TRUE(detect(row("git-config"), fx.host));
  EXPECT_EQ(flat(binds_of(row("git-config"), fx.host, BindMode::Create)),
            (std::vector<std::pair<K, std::string>>{{K::Ro, "/home/u/.gitconfig"}}));

  // gcloud: the SDK only when present, the config directory created.
  EXPECT_EQ(flat(binds_of(row("gcloud"), fx.host, BindMode::Create)),
            (std::vector<std::pair<K, std::string>>{{K::Rw, "/home/u/.config/gcloud"}}));
  fx.dir("/home/u/google-cloud-sdk");
  // The SDK has to come first, ahead of the config folder that was the only bind a moment ago.
  EXPECT_EQ(binds_of(row("gcloud"), fx.host, BindMode::Create).front(),
            FrameworkBind::ro("/home/u/google-cloud-sdk"));

  // conda binds every installation that exists, not only the first.
  fx.dir("/home/u/anaconda3");
  fx.dir("/home/u/mambaforge");
  auto conda = flat(binds_of(row("conda"), fx.host, BindMode::Plan));
  // Four binds in all: the two installations lead, and the other two follow them.
  EXPECT_EQ(conda.size(), 4u);
  EXPECT_EQ(conda[0].second, "/home/u/anaconda3");
  EXPECT_EQ(conda[1].second, "/home/u/mambaforge");

  // kotlin is detected but binds nothing.
  EXPECT_FALSE(detect(row("kotlin"), fx.host));
  fx.file("/usr/bin/kotlinc", "", 0755);
  EXPECT_TRUE(detect(row("kotlin"), fx.host));
  // Detection and binds are independent, so a detected row may still give an empty list.
  EXPECT_TRUE(binds_of(row("kotlin"), fx.host, BindMode::Create).empty());
}

TEST(FrameworkRules, UnsetHomeBindsAndCreatesNothingThere) {
  FixtureHost fx;
  fx.file("/usr/bin/python3", "", 0755);
  fx.dir("/home/u/.pyenv");
  // Same root as the fixture, but with home, runtime directory and user unset. The .pyenv folder
  // is still on disk; there is just no home value through which a row could reach it.
  auto host = discovery::Host::with(fx.host.root, nullptr, nullptr, nullptr, nullptr);
  // A snapshot of the fixture's tree; comparing it again after the calls shows that they created
  // nothing.
  auto before = fx.tree();
  EXPECT_TRUE(detect(row("python-system"), host));
  EXPECT_FALSE(detect(row("pyenv"), host));
  std::vector<std::string> all;
  for (const auto& def : framework_catalog()) all.emplace_back(def.id);
  // Every row is asked for at once. Rows may still bind system paths, so the list need not be
  // empty; it must only hold nothing below /home.
  for (const auto& b : binds_for(host, all)) EXPECT_FALSE(b.path.string().starts_with("/home")) << b.path;
  EXPECT_EQ(fx.tree(), before);
  // Without a home there is no path to build, and the result tests as false instead of falling
  // back to some relative path.
  EXPECT_FALSE(host.home_path(".pyenv"));
}

TEST(FrameworkRules, VariablesWithATrailingSlashGiveCleanPaths) {
  FixtureHost fx;
  fx.dir("/run/user/1000/pulse");
  fx.dir("/media/u");
  // Joining by plain text would give "/home/u//.npm" here, which the comparison with clean paths
  // below would reject.
  auto host = discovery::Host::with(fx.host.root, "/home/u/", "/run/user/1000/", "u", nullptr);
  // nvm gives only its private .npm, because its read-only .nvm folder was not made on this
  // fixture.
  EXPECT_EQ(flat(binds_for(host, {"nvm", "microphone", "usb-storage"}, BindMode::Plan)),
            (std::vector<std::pair<K, std::string>>{
                {K::Env, "/home/u/.npm"}, {K::Rw, "/run/user/1000/pulse"}, {K::Rw, "/media/u"}}));
}

TEST(FrameworkRules, EnvironmentValuesThatCannotServeCountAsUnset) {
  // The cases pin these rules: a home or runtime directory that is empty or relative counts as
  // unset, as does a runtime directory with invalid UTF-8. A user must be a single path component,
  // so an empty name, "a/b", ".", ".." and invalid UTF-8 are refused, while valid non-ASCII text
  // such as \xc3\xa9 is kept.
  struct Case {
    const char* home;
    const char* runtime;
    const char* user;
    // Each value is judged by itself: with the user "..", home and runtime directory stay set.
    bool home_set, runtime_set, user_set;
  } cases[] = {
      {"/home/u", "/run/user/1", "u", true, true, true},
      {"", "", "", false, false, false},
      {"home/u", "run", "a/b", false, false, false},
      {"/h", "/r", "..", true, true, false},
      {"/h", "/r\xff", ".", true, false, false},
      {"/h", "/r", "us\xc3\xa9r", true, true, true},
      {"/h", "/r", "bad\xff", true, true, false},
  };
  for (const Case& c : cases) {
    auto h = discovery::Host::with("/", c.home, c.runtime, c.user, nullptr);
    EXPECT_EQ(h.home.has_value(), c.home_set) << c.home;
    EXPECT_EQ(h.runtime_dir.has_value(), c.runtime_set) << c.runtime;
    EXPECT_EQ(h.user.has_value(), c.user_set) << c.user;
  }
}

TEST(FrameworkRules, DeviceCases) {
  FixtureHost fx;
  // Plain files do for device nodes here. /dev/ttyS0 and /dev/nvidia4 are present so that the test
  // can show they are left out.
  for (const char* p : {"/dev/video0", "/dev/video1", "/dev/ttyACM0", "/dev/ttyUSB3", "/dev/ttyS0",
                        "/dev/dri/renderD128", "/dev/dri/card0", "/dev/nvidia0", "/dev/nvidia4", "/dev/nvidiactl"})
    fx.file(p);
  fx.dir("/dev/dri/by-path");
  fx.dir("/sys/class/video4linux");
  fx.dir("/opt/rocm-6.0.0");
  fx.dir("/etc/OpenCL");
  fx.dir("/dev/snd");
  fx.dir("/proc/asound");

  // Entries that list a directory give no promised order, so those results are sorted before
  // comparing: by kind first, with read-only ahead of writable, then by path.
  auto sorted = [](std::vector<std::pair<K, std::string>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_TRUE(detect(row("camera"), fx.host));
  EXPECT_EQ(sorted(flat(binds_of(row("camera"), fx.host, BindMode::Create))),
            (std::vector<std::pair<K, std::string>>{
                {K::Ro, "/sys/class/video4linux"}, {K::Rw, "/dev/video0"}, {K::Rw, "/dev/video1"}}));
  // The serial port ttyS0 exists on the fixture but must not appear; only the ACM and USB names
  // belong to this row.
  EXPECT_EQ(sorted(flat(binds_of(row("usb-serial"), fx.host, BindMode::Create))),
            (std::vector<std::pair<K, std::string>>{{K::Rw, "/dev/ttyACM0"}, {K::Rw, "/dev/ttyUSB3"}}));

  // Render nodes alone do not make an Intel GPU; /opt/rocm-* makes an AMD one.
  EXPECT_FALSE(detect(row("gpu-intel"), fx.host));
  EXPECT_TRUE(detect(row("gpu-amd-rocm"), fx.host));
  // This module folder is the one thing added between the two checks, so it alone turns the
  // detection on.
  fx.dir("/sys/module/xe");
  EXPECT_TRUE(detect(row("gpu-intel"), fx.host));
  auto intel = flat(binds_of(row("gpu-intel"), fx.host, BindMode::Create));
  EXPECT_NE(std::find(intel.begin(), intel.end(), std::pair<K, std::string>{K::Rw, "/dev/dri/by-path"}), intel.end());

  // Together the GPU rows bind each /dev/dri entry and /etc/OpenCL once.
  auto both = flat(binds_for(fx.host, {"gpu-amd-rocm", "gpu-intel"}));
  // card0 and renderD128 are wanted by both rows and appear once each. The /opt/rocm-6.0.0 folder
  // counts as a sign of the hardware but is not bound itself.
  EXPECT_EQ(sorted(both), (std::vector<std::pair<K, std::string>>{{K::Ro, "/etc/OpenCL"},
                                                                  {K::Ro, "/sys/module/xe"},
                                                                  {K::Rw, "/dev/dri/by-path"},
                                                                  {K::Rw, "/dev/dri/card0"},
                                                                  {K::Rw, "/dev/dri/renderD128"}}));

  // At most four NVIDIA nodes.
  auto nvidia = flat(binds_of(row("gpu-nvidia"), fx.host, BindMode::Create));
  // Only two numbered nodes exist, so nvidia4 is left out because of its number and not because
  // four others came before it. The list is compared unsorted, which fixes its order too.
  EXPECT_EQ(nvidia, (std::vector<std::pair<K, std::string>>{
                        {K::Rw, "/dev/nvidia0"}, {K::Rw, "/dev/nvidiactl"}, {K::Ro, "/etc/OpenCL"}}));

  // Microphone: no runtime directory, no detection, still the sound devices.
  auto no_vars = discovery::Host::with(fx.host.root, "/home/u", nullptr, nullptr, nullptr);
  // The folder now exists for both hosts, but only the one with a runtime directory set can find
  // it.
  fx.dir("/run/user/1000/pulse");
  EXPECT_TRUE(detect(row("microphone"), fx.host));
  EXPECT_FALSE(detect(row("microphone"), no_vars));
  // The sound device paths contain no variable, so they are bound even where the row is not
  // detected.
  EXPECT_EQ(flat(binds_of(row("microphone"), no_vars, BindMode::Create)),
            (std::vector<std::pair<K, std::string>>{{K::Rw, "/dev/snd"}, {K::Ro, "/proc/asound"}}));

  // USB storage follows USER, joined as one component.
  fx.dir("/run/media/u");
  EXPECT_TRUE(detect(row("usb-storage"), fx.host));
  EXPECT_EQ(flat(binds_of(row("usb-storage"), fx.host, BindMode::Create)),
            (std::vector<std::pair<K, std::string>>{{K::Rw, "/run/media/u"}}));
  // The path needs the user's name; without one there is nothing to look for and nothing to bind.
  EXPECT_FALSE(detect(row("usb-storage"), no_vars));
  EXPECT_TRUE(binds_of(row("usb-storage"), no_vars, BindMode::Create).empty());
}

TEST(FrameworkBinds, ForIdsKeepsTheFirstBindOfEachPath) {
  FixtureHost fx;
  fx.file("/usr/bin/node", "", 0755);
  fx.dir("/home/u/.nvm");
  fx.dir("/home/u/.fnm");
  // Unknown ids are passed over and the repeated "fnm" adds nothing. nvm lists .nvm before .npm,
  // so .npm standing ahead of .nvm in the result shows that an earlier id had already brought it
  // in.
  auto binds = flat(binds_for(fx.host, {"nope", "fnm", "node-system", "nvm", "fnm"}));
  EXPECT_EQ(binds, (std::vector<std::pair<K, std::string>>{
                       {K::Ro, "/home/u/.fnm"}, {K::Env, "/home/u/.npm"}, {K::Ro, "/home/u/.nvm"}}));
  EXPECT_TRUE(binds_for(fx.host, {}).empty());
  // An empty id is treated like an unknown one.
  EXPECT_TRUE(binds_for(fx.host, {"nope", ""}).empty());
}

TEST(FrameworkView, ListingReportsLaunchBindsAndLeavesHomeUnchanged) {
  FixtureHost fx;
  fx.file("/usr/bin/python3", "", 0755);
  fx.file("/home/u/.gitconfig");
  auto before = fx.tree();
  auto views = framework_views(fx.host);
  EXPECT_EQ(fx.tree(), before);
  // The fixed indexes used below, 0, 34 and 43, rely on the views covering the whole catalogue in
  // its order.
  ASSERT_EQ(views.size(), 55u);
  // What a launch would bind, though nothing was created yet.
  EXPECT_EQ(flat(views[0].binds), (std::vector<std::pair<K, std::string>>{{K::Env, "/home/u/.cache/pip"}}));
  EXPECT_TRUE(views[0].detected);

  auto json = view_json(views[0]);
  ASSERT_TRUE(json.ok());
  // Comparing the dumped text pins the order of the keys as well. This row has no warning, and the
  // object then ends with its binds instead of holding a null.
  EXPECT_EQ(json->dump(),
            R"J({"id":"python-system","name":"Python (system)","category":"language","detected":true,)J"
            R"J("summary":"/usr/bin/python3 + ~/.local/{bin,lib} (read-only) + a private ~/.cache/pip","binds":[)J"
            R"J({"kind":"env","path":"/home/u/.cache/pip"}]})J");
  auto kotlin = view_json(views[34]);
  // A row without binds gives an empty array, so a reader of the JSON can loop over it without a
  // special case.
  EXPECT_EQ((*kotlin)["binds"], Json::array());
  auto kubectl = view_json(views[43]);
  // Where a row has a warning, it is the last key of the object.
  EXPECT_EQ(kubectl->back(), Json(std::string(*row("kubectl").warning)));

  // The defaults: detected and on by default, in catalogue order.
  EXPECT_EQ(default_framework_ids(fx.host), (std::vector<std::string>{"python-system", "git-config"}));
  // Taken a second time, to cover the calls made since the first comparison.
  EXPECT_EQ(fx.tree(), before);

  FrameworkView bad = views[0];
  // The byte \xff cannot occur in UTF-8, and JSON text has to be valid Unicode. Such a path is
  // legal on Linux, so it must come back as an error instead of altered text.
  bad.binds = {FrameworkBind::rw("/home/\xff")};
  auto refused = view_json(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace holvik::frameworks
