#include <cstdio>
#include <mutex>
#include <set>

#include "profile/builtin.hpp"
#include "profile/profile.hpp"
#include "profile/user.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::profile {
namespace {

// Each left-out file is told once per start: every command loads the
// profiles afresh, and the log must not repeat a broken file on each call.
// The set is capped, as the directory's names are anyone's to choose.
constexpr size_t kMaxReported = 4096;

// A path or reason goes to a terminal: control characters are shown, not sent.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : util::lossy_utf8(text)) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
      out += escaped;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

void report_left_out(const std::filesystem::path& path, std::string_view why) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  {
    std::lock_guard lock(mutex);
    if (reported.size() >= kMaxReported || !reported.insert(path.native()).second) return;
  }
  std::string line = util::format("holvik: user profile {} left out: {}\n", printable(path.native()), printable(why));
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::vector<Profile> load_all(const std::filesystem::path& config_dir) {
  std::vector<Profile> out;
  std::set<std::string> ids;
  // The shipped texts are tested to load; should one ever fail, no built-in
  // is offered rather than a partial set.
  if (auto builtins = load_builtin_profiles(); builtins.ok()) {
    for (Profile& p : builtins.value()) {
      if (!ids.insert(p.id).second) continue;
      out.push_back(std::move(p));
    }
  }
  // A file that does not load, or whose id is already listed, is left out
  // (one broken file must not hide the others) and the log says why.
  for (auto& [path, loaded] : user::load_user_profiles(config_dir)) {
    if (!loaded.ok()) {
      report_left_out(path, loader::error_text(loaded.error()));
      continue;
    }
    Profile& p = loaded.value();
    if (!ids.insert(p.id).second) {
      report_left_out(path, util::format("the id `{}` is already taken", p.id));
      continue;
    }
    p.trust_tier = TrustTier::UserAuthored;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace holvik::profile
