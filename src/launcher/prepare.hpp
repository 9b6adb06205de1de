#pragma once
// Small, stateless steps of preparing a launch: the tool's arguments from
// its profile's template, the redacted command line kept in the session
// record, refusing executables from snap packages (their own confinement
// cannot nest inside ours), the secrets the launcher makes itself, and
// adding bind options to a built command line.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/bubblewrap.hpp"

namespace holvik::launcher {

// Items holding "{user_args}" are dropped; in the others "{workspace}",
// "{home}", "{project_id}" and "{proxy_url}" are replaced in that order.
std::vector<std::string> expand_args(const std::vector<std::string>& args_template,
                                     const std::filesystem::path& workspace, std::string_view home,
                                     std::string_view project_id, std::string_view proxy_url);

// The command line as text with secret values, proxy variables and proxy
// credentials shown as "<redacted>". `secret_names` are the launch's secret
// variables; the proxy variables are always redacted.
std::vector<std::string> argv_preview(const std::vector<std::string>& argv, const std::set<std::string>& secret_names);

bool is_snap_provided(const std::filesystem::path& path);
std::string snap_alternative_hint(std::string_view profile_id);

// "JUPYTER_TOKEN" with a fresh random token for the notebook profile;
// nothing for the others.
std::map<std::string, std::string> generate_synthetic_secrets(std::string_view profile_id);

// Inserts `extra` just before bubblewrap's "--" (at args.terminator, which
// moves along), so a variable whose value is "--" cannot misplace it.
void splice_before_bwrap_terminator(sandbox::bubblewrap::BwrapArgs& args, const std::vector<std::string>& extra);

}  // namespace holvik::launcher
