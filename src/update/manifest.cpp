#include "update/manifest.hpp"

#include <nlohmann/json.hpp>

#include "update/minisign.hpp"
#include "update/version.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::update {
namespace {

using Json = nlohmann::json;

util::Result<std::string> text_field(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return util::err(util::format("manifest: `{}` must be a text", key));
  return it->get<std::string>();
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
}

}  // namespace

util::Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view current) {
  if (body.size() > kMaxManifestBytes) return util::err("manifest too large");
  auto current_version = parse_version(current);
  if (!current_version) return util::err(util::format("running version `{}` is not a semantic version", current));
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return util::err("manifest is not a JSON object");

  auto version = text_field(doc, "version");
  if (!version.ok()) return util::err(version.error());
  auto offered = parse_version(version.value());
  if (!offered) return util::err(util::format("manifest: `{}` is not a semantic version", version.value()));
  if (compare(*offered, *current_version) <= 0) return std::optional<Offer>{};

  Offer offer;
  offer.version = version.value();
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return util::err("manifest: `notes` must be a text");
    offer.notes = it->get<std::string>();
  }
  auto url = text_field(doc, "url");
  if (!url.ok()) return util::err(url.error());
  if (url.value().rfind("https://", 0) != 0) return util::err("manifest: the package address must be https://");
  offer.url = url.value();
  auto signature = text_field(doc, "signature");
  if (!signature.ok()) return util::err(signature.error());
  auto decoded = decode_base64(signature.value(), 16 * 1024);
  if (!decoded.ok()) return util::err("manifest: `signature`: " + decoded.error());
  if (!util::is_valid_utf8(decoded.value())) return util::err("manifest: `signature` is not text");
  offer.signature_file = std::move(decoded).value();
  return std::optional<Offer>{std::move(offer)};
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view version) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", target);
  replace_all(out, "{{current_version}}", version);
  return out;
}

}  // namespace holvik::update
