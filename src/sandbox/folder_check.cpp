/*
 * Decides whether a folder may be shared writable, answering with a reason as text or with
 * nothing. unsafe_folder works out the home folders from HOME, resolves each folder's links and
 * asks folder_refusal, which puts up to three forms of the path through refusal_of_form. The first
 * reason found ends the search, and unsafe_folder puts the folder's name in front of it.
 */
#include "sandbox/folder_check.hpp"

#include <cstdlib>
#include <system_error>

#include "sandbox/path_ops.hpp"
#include "sandbox/trust.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::sandbox {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> refusal_of_form(const fs::path& p, const std::vector<fs::path>& homes) {
  if (util::same_path(p, "/")) return "it would expose the whole file system";
  // The home is looked for under p, not p under the home: with /home/u as home, /home and /home/u
  // are refused here, while /home/u/src goes on to the later tests.
  for (const auto& home : homes)
    if (path_at_or_under(home, p)) return "it holds the home folder";
  if (path_at_or_under(p, "/etc")) return "the host's configuration is not shared writable";
  if (auto s = trust::classify(p, homes)) {
    switch (*s) {
      case severity::Severity::Credentials: return "a credential store is not shared";
      case severity::Severity::Config: return "the host runs or trusts what lies in it";
      case severity::Severity::BroadHome: return "it holds the home's configuration or data";
      case severity::Severity::BroadSystem: return "host system folders and sockets are not shared";
      default: return "it would expose the whole file system";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> folder_refusal(const fs::path& folder, const std::vector<fs::path>& homes,
                                          const std::optional<fs::path>& resolved) {
  fs::path lexical = normalise_lexically(folder);
  // Normalising turns /srv/../etc into /etc, while a link to /etc shows only in the resolved form.
  // That entry is null, and skipped, when the folder could not be resolved.
  for (const fs::path* form : std::initializer_list<const fs::path*>{&folder, &lexical, resolved ? &*resolved : nullptr})
    if (form)
      if (auto why = refusal_of_form(*form, homes)) return why;
  return std::nullopt;
}

std::optional<std::string> unsafe_folder(const std::vector<fs::path>& folders) {
  std::vector<fs::path> homes;
  // Without an absolute HOME the list stays empty, and the loop over homes refuses nothing.
  if (const char* h = std::getenv("HOME"); h && *h == '/') {
    homes.emplace_back(h);
    std::error_code ec;
    if (fs::path real = fs::canonical(homes[0], ec); !ec && !util::same_path(real, homes[0])) homes.push_back(real);
  }
  for (const auto& f : folders) {
    if (!f.is_absolute() || f.native().find('\0') != std::string::npos) continue;
    std::error_code ec;
    fs::path real = fs::canonical(f, ec);
    std::optional<fs::path> resolved;
    if (!ec) resolved = real;
    if (auto why = folder_refusal(f, homes, resolved))
      return util::format("{} cannot be a folder of an environment: {}", util::lossy_utf8(f.native()), *why);
  }
  return std::nullopt;
}

}  // namespace holvik::sandbox
