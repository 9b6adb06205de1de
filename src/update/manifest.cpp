/*
 * Turns a manifest body into an offer, and an endpoint template into an address. read_manifest
 * decodes the JSON into Fields, compares the offered version with the running one, and looks at
 * the address and signature only when the offer is newer. The signature is decoded here but not
 * checked against a package. A failure comes back as an error, while an empty optional means there
 * is nothing newer.
 */
#include "update/manifest.hpp"

#include "update/minisign.hpp"
#include "update/version.hpp"
#include "util/format.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace holvik::update {
namespace {

namespace json = util::json;

// The manifest's fields, before the version decides whether the rest matters.
struct Fields {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that itself contains `from` is not
  // expanded again and the loop ends. `from` must not be empty.
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
}

}  // namespace

util::Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view current) {
  if (body.size() > kMaxManifestBytes) return util::err("manifest too large");
  auto current_version = parse_version(current);
  if (!current_version) return util::err(util::format("running version `{}` is not a semantic version", current));

  // Strict: one value per field (a field given twice is refused), no
  // trailing data, valid UTF-8.
  auto fields = json::decode(body, [](const json::Reader& r, const Json& root) {
    auto rec = r.record(root, "struct Manifest", {"version", "notes", "pub_date", "url", "signature"});
    auto text = [&](const Json& v) { return r.string(v); };
    Fields f;
    f.version = r.string(rec.require("version"));
    f.notes = r.optional(rec.find("notes"), text);
    f.url = r.optional(rec.find("url"), text);
    f.signature = r.optional(rec.find("signature"), text);
    return f;
  });
  if (!fields.ok()) return util::err(util::format("manifest: {}", fields.error()));
  Fields& f = fields.value();

  auto offered = parse_version(f.version);
  if (!offered) return util::err(util::format("manifest: `{}` is not a semantic version", f.version));
  // An equal or older version ends here without an error, so such a manifest may lack `url` or
  // `signature`.
  if (compare(*offered, *current_version) <= 0) return std::optional<Offer>{};

  if (!f.url) return util::err("manifest: no package address (`url`)");
  if (f.url->rfind("https://", 0) != 0) return util::err("manifest: the package address must be https://");
  if (!f.signature) return util::err("manifest: no `signature`");
  // The cap counts decoded bytes, not Base64 characters.
  auto decoded = decode_base64(*f.signature, 16 * 1024);
  if (!decoded.ok()) return util::err("manifest: `signature`: " + decoded.error());
  if (!util::is_valid_utf8(decoded.value())) return util::err("manifest: `signature` is not text");
  return std::optional<Offer>{Offer{f.version, std::move(f.notes), std::move(*f.url), std::move(decoded).value()}};
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view version) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", target);
  replace_all(out, "{{current_version}}", version);
  return out;
}

}  // namespace holvik::update
