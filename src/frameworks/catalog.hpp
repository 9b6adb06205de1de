#pragma once
// The framework catalogue: a fixed, ordered table of toolchains, package
// managers, build and cloud tools, the user's git configuration, machine-
// learning caches and devices that an environment can expose to a sandboxed
// tool. Each row can tell whether it is present on the host and which host
// paths it adds to a sandbox.
//
// The rows are data (catalog_rows.cpp): a detect list and a binds list of
// path patterns, read by one interpreter (rules.cpp). Nothing is cached:
// every call looks at the host afresh.
//
// Listing the catalogue only reports what a launch would bind; the missing
// home directories of "rw+" entries are created only for a launch, so that
// opening the page never litters the user's home.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/host.hpp"
#include "frameworks/framework_bind.hpp"

namespace holvik::frameworks {

enum class Category { Language, PackageManager, BuildTool, Git, Ml, Device };

// "language", "packagemanager", "buildtool", "git", "ml", "device".
std::string_view category_word(Category category);

struct FrameworkDef {
  std::string_view id;
  std::string_view name;
  Category category;
  bool default_on;
  std::string_view summary;
  std::optional<std::string_view> warning;
  // Groups joined by " & ", each a space-separated list of path patterns: the
  // row is detected when every group has a pattern that exists (tested in
  // order). A pattern is "/abs", "~/rel", "$XDG_RUNTIME_DIR/rel" or holds the
  // component "$USER"; a last component "pre*" (or "a*|b*") stands for the
  // entries of its directory whose names start with a prefix, "*" for all.
  std::string_view detect;
  // Space-separated "ro:P", "rw:P", "rw+:P" (a missing home directory is
  // created for a launch) or "env:P" (a home folder replaced by a
  // per-environment directory); P as above. Each ro/rw entry binds its path
  // when it exists, a listing every matching entry.
  //
  // The rule the rows follow: a sandboxed tool is hostile, so nothing it can
  // write is later run, loaded or trusted by the host. Folders holding
  // executables, libraries, plug-ins or start-up scripts (version managers,
  // SDKs, ~/.local/bin) are "ro"; caches, downloads and package stores that
  // a tool must write and that the host's own builds would load are "env".
  // Devices and service sockets stay "rw".
  std::string_view binds;
};

std::span<const FrameworkDef> framework_catalog();
// The first row with exactly this id, or null.
const FrameworkDef* find_framework(std::string_view id);

// Whether a binds rule creates the missing home directories of its "rw+"
// entries (a launch) or only reports them as they would be bound (a view).
enum class BindMode { Plan, Create };

bool detect(const FrameworkDef& def, const discovery::Host& host);
std::vector<FrameworkBind> binds_of(const FrameworkDef& def, const discovery::Host& host, BindMode mode);

// The binds of these frameworks in the given order, each path once (the
// earliest bind of a path wins, whatever its kind); unknown ids add nothing.
// Creates the missing home directories of the frameworks' "rw+" entries.
std::vector<FrameworkBind> binds_for(const std::vector<std::string>& ids);
std::vector<FrameworkBind> binds_for(const discovery::Host& host, const std::vector<std::string>& ids,
                                     BindMode mode = BindMode::Create);

// The detected, on-by-default ids in catalogue order; creates nothing.
std::vector<std::string> default_framework_ids(const discovery::Host& host);

}  // namespace holvik::frameworks
