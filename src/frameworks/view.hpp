#pragma once
// One catalogue row as the page receives it, and its JSON form.
#include <optional>
#include <string>
#include <vector>

#include "discovery/host.hpp"
#include "frameworks/catalog.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace holvik::frameworks {

struct FrameworkView {
  std::string id;
  std::string name;
  Category category = Category::Language;
  bool detected = false;
  std::string summary;
  std::vector<FrameworkBind> binds;  // what a launch would bind now
  std::optional<std::string> warning;
};

// One view per row, in catalogue order. Creates nothing.
std::vector<FrameworkView> framework_views(const discovery::Host& host);

// {"kind","path"}; fails with "path contains invalid UTF-8 characters".
util::Result<Json> bind_json(const FrameworkBind& bind);
// Keys id, name, category, detected, summary, binds, then warning only when
// the row has one.
util::Result<Json> view_json(const FrameworkView& view);

}  // namespace holvik::frameworks
