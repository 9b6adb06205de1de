/*
 * Turns catalogue rows into views for one host, and a view into JSON. Detection and binds are
 * worked out while the view is built, so the JSON step works from the view alone.
 */
#include "frameworks/view.hpp"

#include "util/text.hpp"

namespace holvik::frameworks {


std::vector<FrameworkView> framework_views(const discovery::Host& host) {
  std::vector<FrameworkView> out;
  for (const FrameworkDef& def : framework_catalog()) {
    FrameworkView v;
    v.id = def.id;
    v.name = def.name;
    v.category = def.category;
    v.detected = detect(def, host);
    v.summary = def.summary;
    // With Plan, a missing "rw+" folder below HOME is listed but not created.
    v.binds = binds_of(def, host, BindMode::Plan);
    if (def.warning) v.warning = std::string(*def.warning);
    out.push_back(std::move(v));
  }
  return out;
}

util::Result<Json> bind_json(const FrameworkBind& bind) {
  // A Linux path may hold arbitrary bytes, but JSON text must be UTF-8.
  if (!util::is_valid_utf8(bind.path.native())) return util::err("path contains invalid UTF-8 characters");
  Json j = Json::object();
  j["kind"] = kind_word(bind.kind);
  j["path"] = bind.path.native();
  return j;
}

util::Result<Json> view_json(const FrameworkView& view) {
  Json j = Json::object();
  j["id"] = view.id;
  j["name"] = view.name;
  j["category"] = category_word(view.category);
  j["detected"] = view.detected;
  j["summary"] = view.summary;
  Json binds = Json::array();
  for (const FrameworkBind& b : view.binds) {
    auto one = bind_json(b);
    // One unusable path fails the whole row, so a shortened list is never returned.
    if (!one.ok()) return util::err(one.error());
    binds.push_back(std::move(one).value());
  }
  j["binds"] = std::move(binds);
  if (view.warning) j["warning"] = *view.warning;
  return j;
}

}  // namespace holvik::frameworks
