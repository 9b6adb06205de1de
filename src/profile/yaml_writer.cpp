// Writing a profile as YAML. Every text is double-quoted: a plain scalar
// such as 1.0, true, 8888, ~ or "- x" would read back as something else,
// and double quotes can escape every character the reader accepts.
#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/null.h>

#include "profile/yaml.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::profile::yaml {
namespace {

// Compared with the key's size in bytes before escaping: a name of exactly 128 bytes is still
// written in place, one of 129 becomes an explicit key.
constexpr size_t kInPlaceKeyBytes = 128;

// Thrown by Writer::text and turned into an error result by write_profile. It does not derive from
// std::exception, so it needs a catch clause of its own there.
struct Unwritable {
  std::string message;
};

// A thin layer over one emitter, which tracks the open groups itself. Inside a map each key() must
// be followed by exactly one value, and whoever calls begin_map() closes it by sending EndMap
// through out().
class Writer {
 public:
  Writer() {
    out_.SetIndent(2);
    // An absent value is a plain null, while a text that reads "null" is quoted, so the two stay
    // distinct.
    out_.SetNullFormat(YAML::LowerNull);
    out_.SetBoolFormat(YAML::TrueFalseBool);
    out_.SetSeqFormat(YAML::Block);
    out_.SetMapFormat(YAML::Block);
  }

  // For the schema's own fixed names only: the key skips the checks and forced quotes of text().
  void key(std::string_view k) { out_ << YAML::Key << std::string(k) << YAML::Value; }

  void text(std::string_view field, const std::string& value) {
    // NUL is valid UTF-8, so the check below would let it through.
    if (value.find('\0') != std::string::npos)
      throw Unwritable{util::format("a text of `{}` holds a NUL character", field)};
    // The emitter would put replacement characters in place of broken bytes, and the profile would
    // read back with a different text.
    if (!util::is_valid_utf8(value)) throw Unwritable{util::format("a text of `{}` is not valid UTF-8", field)};
    // DoubleQuoted holds for the next scalar only, so it is sent each time.
    out_ << YAML::DoubleQuoted << value;
  }

  void field(std::string_view k, const std::string& value) {
    key(k);
    text(k, value);
  }
  void field(std::string_view k, const std::optional<std::string>& value) {
    key(k);
    if (value) text(k, *value);
    else null();
  }
  // A string literal passed as the value would land here, since a pointer converts to bool before
  // it converts to std::string.
  void field(std::string_view k, bool value) {
    key(k);
    out_ << value;
  }
  void field(std::string_view k, const std::vector<std::string>& values) {
    key(k);
    // An empty list reads best as "[]" on the key's own line.
    if (values.empty()) out_ << YAML::Flow;
    // Flow covers just this sequence; later lists are block style again.
    out_ << YAML::BeginSeq;
    for (const auto& v : values) text(k, v);
    out_ << YAML::EndSeq;
  }
  template <class Int>
  void number(std::string_view k, Int value) {
    key(k);
    // Without the cast an 8-bit integer could be written as a character. Negative values would
    // wrap: -1 becomes 18446744073709551615.
    out_ << static_cast<unsigned long long>(value);
  }
  void null() { out_ << YAML::Null; }
  // Pass `empty` as true only when no entry follows; the map then reads "{}".
  void begin_map(std::string_view k, bool empty = false) {
    key(k);
    if (empty) out_ << YAML::Flow;
    out_ << YAML::BeginMap;
  }
  YAML::Emitter& out() { return out_; }

 private:
  YAML::Emitter out_;
};

void write_document(Writer& w, const Profile& p) {
  YAML::Emitter& out = w.out();
  out << YAML::BeginMap;
  w.number("schema_version", p.schema_version);
  w.field("id", p.id);
  w.field("name", p.name);
  w.field("version", p.version);
  w.field("description", p.description);
  w.field("icon", p.icon);

  const Discovery& d = p.discovery;
  w.begin_map("discovery");
  w.field("binary_names", d.binary_names);
  w.field("search_paths", d.search_paths);
  w.field("desktop_file", d.desktop_file);
  w.field("app_bundle_id", d.app_bundle_id);
  w.begin_map("version_check");
  w.field("cmd", d.version_check.cmd);
  w.field("expected_pattern", d.version_check.expected_pattern);
  out << YAML::EndMap << YAML::EndMap;

  const Launch& l = p.launch;
  w.begin_map("launch");
  w.field("args_template", l.args_template);
  w.field("cli_tool", l.cli_tool);
  w.key("ui");
  if (l.ui) w.text("ui", std::string(tool_ui_word(*l.ui)));
  else w.null();
  // Unlike `ui`, which is written as null when unset, these three keys are left out altogether.
  if (l.web_port) w.number("web_port", *l.web_port);
  if (l.web_url_template) w.field("web_url_template", l.web_url_template);
  if (l.single_instance) w.field("single_instance", *l.single_instance);
  w.begin_map("env");
  w.field("inject_from_vault", l.env.inject_from_vault);
  w.field("inject_proxy", l.env.inject_proxy);
  w.begin_map("extra", l.env.extra.empty());
  for (const auto& [name, value] : l.env.extra) {
    // A key written in place ("name": value) may not run past 1,024
    // characters once escaped, or the reader refuses the file; the emitter
    // judges by the unescaped length. A long one is written as an explicit
    // key ("? name" then ": value"); 128 bytes stay within the limit however
    // many of them need escaping.
    if (name.size() > kInPlaceKeyBytes) out << YAML::LongKey;
    // key() is not used because the name is data: it needs the same checks and quoting as a value.
    out << YAML::Key;
    w.text("extra", name);
    out << YAML::Value;
    w.text("extra", value);
  }
  // Closes extra, env and launch, in that order.
  out << YAML::EndMap << YAML::EndMap << YAML::EndMap;

  w.begin_map("fs_policy");
  w.field("reads", p.fs_policy.reads);
  w.field("writes", p.fs_policy.writes);
  w.field("network", p.fs_policy.network);
  out << YAML::EndMap;

  w.begin_map("network");
  w.field("expected_domains", p.network.expected_domains);
  w.field("warn_on_other", p.network.warn_on_other);
  out << YAML::EndMap;

  w.key("credentials");
  if (p.credentials.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const CredentialSpec& c : p.credentials) {
    out << YAML::BeginMap;
    w.field("name", c.name);
    w.field("scan_paths", c.scan_paths);
    w.field("scan_shell_rc", c.scan_shell_rc);
    w.field("secret_service_match", c.secret_service_match);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;

  w.key("signature");
  if (p.signature) {
    out << YAML::BeginMap;
    w.field("algorithm", p.signature->algorithm);
    w.field("public_key_id", p.signature->public_key_id);
    w.field("signature", p.signature->signature);
    out << YAML::EndMap;
  } else {
    w.null();
  }
  out << YAML::EndMap;
}

}  // namespace

util::Result<std::string, std::string> write_profile(const Profile& profile) {
  try {
    Writer w;
    write_document(w, profile);
    // Misuse such as one EndMap too many does not throw; the emitter only records it, so its state
    // is checked before the output is taken.
    if (!w.out().good()) return util::err(w.out().GetLastError());
    std::string text = w.out().c_str();
    text += '\n';
    return text;
  } catch (const Unwritable& u) {
    return util::err(u.message);
  } catch (const std::exception& e) {
    return util::err(e.what());
  }
}

}  // namespace holvik::profile::yaml
