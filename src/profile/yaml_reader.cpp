// Reading a profile document. yaml-cpp parses into events; the events build a
// small flat tree (one vector of nodes, children by index) under the limits
// of yaml.hpp, and the records are decoded from that tree. Decoding walks
// only the declared keys, so unknown keys are skipped without being looked
// at, and an alias is a second reference to the same node, never a copy.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <unordered_map>

#include "profile/yaml.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::profile::yaml {
namespace {

// ---- The tree -------------------------------------------------------------

struct Node {
  // Follows the parser's event, not the meaning: a scalar tagged as null is still a `Scalar` here,
  // which is why the decoder asks `is_null` instead of comparing kinds.
  enum class Kind : uint8_t { Null, Scalar, Seq, Map };
  Kind kind = Kind::Null;
  std::string tag;    // "?" plain, "!" quoted or block, else the resolved tag
  std::string value;  // scalars only
  YAML::Mark mark;
  // Positions in the builder's `nodes`, not pointers, because that vector moves its elements as it
  // grows. The index of an aliased node occurs more than once.
  std::vector<uint32_t> children;  // Seq: items; Map: key, value, key, value, ...
};

// Ends the parse from inside an event handler.
struct Refusal {
  // The decoder throws it too; `read_profile` catches both and returns the message unchanged.
  std::string message;
};

std::string place(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return util::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// Turns parser events into `nodes`. `open_` is the stack of collections still being filled: a
// start event adds the node and pushes its index, the end event pops it, and whatever arrives in
// between becomes a child of the top one. The keys and values of a mapping arrive alternately, so
// they end up in `children` as pairs without further bookkeeping.
class TreeBuilder : public YAML::EventHandler {
 public:
  std::vector<Node> nodes;
  // Has a meaning only once `have_root` is set.
  uint32_t root = 0;
  bool have_root = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(Node::Kind::Null, mark, "?", {}, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Refusal{"unknown anchor" + place(mark)};
    // Only an index is appended, so an alias uses up none of the node limit, and aliases to
    // collections that hold aliases cannot multiply the tree.
    attach(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    add(Node::Kind::Scalar, mark, tag, value, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // `add` links the node to its parent before the push makes it the current collection. In the
    // other order it would become its own child.
    open_.push_back(add(Node::Kind::Seq, mark, tag, {}, anchor));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back(add(Node::Kind::Map, mark, tag, {}, anchor));
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  // Appends a node, links it to the innermost open collection and answers its index. Mapping keys
  // count towards the node limit as values do. Scalars meet the depth limit as well: with 64
  // collections open, even a plain value is refused.
  uint32_t add(Node::Kind kind, const YAML::Mark& mark, const std::string& tag, const std::string& value,
               YAML::anchor_t anchor) {
    if (nodes.size() >= kMaxYamlNodes)
      throw Refusal{util::format("document holds more than {} values", kMaxYamlNodes) + place(mark)};
    // Checked before the parser descends any further: it recurses per level.
    if (open_.size() >= kMaxYamlDepth)
      throw Refusal{util::format("document nests deeper than {} levels", kMaxYamlDepth) + place(mark)};
    auto index = static_cast<uint32_t>(nodes.size());
    nodes.push_back(Node{kind, tag, value, mark, {}});
    // A collection is registered when it opens, so an alias inside it can point back at the
    // collection itself. Decoding still ends, because it descends by the fixed layout of the
    // records and not by the depth of the tree.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = index;
    attach(index);
    return index;
  }
  void attach(uint32_t index) {
    // With nothing open, the node is the document's top value.
    if (open_.empty()) {
      root = index;
      have_root = true;
    } else {
      nodes[open_.back()].children.push_back(index);
    }
  }

  std::vector<uint32_t> open_;
  std::unordered_map<YAML::anchor_t, uint32_t> anchors_;
};

// Notices a second document without building it.
class SecondDocument : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    // Thrown at the start event, before the nodes of that document are parsed.
    throw Refusal{"the text holds more than one document" + place(mark)};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// ---- Scalars under the core schema ------------------------------------------

enum class Resolved { Null, Bool, Int, Float, Str };

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty text fails, so a lone `+` is no integer and an exponent without digits is no float.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

std::string_view without_sign(std::string_view s) {
  // Takes off one sign at most: `--5` keeps a `-` and then fails the digit test.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s;
}

// A sign is not accepted before a base prefix: `0x1F` and `0o17` are integers, but `-0x1F` goes to
// the decimal test and fails at the `x`. A leading zero alone does not change the base, so `017`
// is decimal 17.
bool is_core_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), is_hex);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o')
    return all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  return all_of(without_sign(s), is_digit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, or the
// spellings of infinity and not-a-number.
bool is_core_float(std::string_view s) {
  std::string_view body = without_sign(s);
  // Infinity may carry a sign and not-a-number may not, hence `body` here and `s` in the next
  // test.
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // Digits on both sides of the dot are counted together, so `5.` and `.5` pass and a lone `.`
  // does not.
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // The exponent has to run to the end of the text: `1e5` passes, `1e` and `1e5x` do not.
    if (!all_of(body.substr(i), is_digit)) return false;
    i = body.size();
  }
  // Anything left over, such as the second dot of `1.2.3`, makes the text a string.
  return i == body.size();
}

// Collections resolve as strings; callers test their kind first.
Resolved resolve(const Node& n) {
  if (n.kind == Node::Kind::Null) return Resolved::Null;
  if (n.kind != Node::Kind::Scalar) return Resolved::Str;
  // Decided before the spelling is looked at. Otherwise a quoted "null" would be taken for a
  // missing value.
  if (n.tag == "!" || n.tag == "tag:yaml.org,2002:str") return Resolved::Str;
  if (n.tag == "tag:yaml.org,2002:null") return Resolved::Null;
  // Plain scalars, and those with another tag, resolve by their text.
  const std::string& v = n.value;
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE")
    return Resolved::Bool;
  if (v == "~" || v == "null" || v == "Null" || v == "NULL") return Resolved::Null;
  // Has to come before the float test, whose grammar also accepts bare digits: `42` would resolve
  // as a float there, and `unsigned_int` would refuse it.
  if (is_core_int(v)) return Resolved::Int;
  if (is_core_float(v)) return Resolved::Float;
  return Resolved::Str;
}

bool is_null(const Node& n) { return resolve(n) == Resolved::Null; }

// A value inside a message: quoted like JSON, and cut short when long.
std::string quoted_excerpt(std::string_view value) {
  constexpr size_t kMax = 80;
  // The limit counts bytes and may split a character. If a three-byte character starts at offset
  // 78, two of its bytes survive the cut, and the loop drops them to leave 78 bytes.
  std::string cut(value.substr(0, kMax));
  while (!cut.empty() && !util::is_valid_utf8(cut)) cut.pop_back();
  std::string out = nlohmann::json(cut).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The last character of `out` is the closing quote, so the ellipsis goes just before it.
  if (value.size() > kMax) out.insert(out.size() - 1, "…");
  return out;
}

// A number inside a message: its digits, cut short when long.
std::string unquoted_excerpt(std::string_view value) {
  std::string shown = quoted_excerpt(value);
  // Takes off the two quotes. The characters of a number need no JSON escapes, so the rest is the
  // text as written.
  return shown.substr(1, shown.size() - 2);
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Seq: return "sequence";
    case Node::Kind::Map: return "map";
    case Node::Kind::Scalar: break;
  }
  // Scalars are named by their resolved type, so a plain 8888 is reported as an integer and a
  // quoted one as a string.
  switch (resolve(n)) {
    case Resolved::Null: return "null";
    case Resolved::Bool: return util::format("boolean `{}`", n.value);
    case Resolved::Int: return util::format("integer `{}`", unquoted_excerpt(n.value));
    case Resolved::Float: return util::format("floating point `{}`", unquoted_excerpt(n.value));
    case Resolved::Str: break;
  }
  return "string " + quoted_excerpt(n.value);
}

// ---- Decoding ---------------------------------------------------------------

using Fields = std::span<const std::string_view>;

// Takes typed values out of the finished tree for the `read_` functions below. It keeps a
// reference to the node vector, which must therefore outlive it. Each fault is thrown as a
// `Refusal` with the place of the node concerned, so the first one met ends the decoding.
class Decoder {
 public:
  explicit Decoder(const std::vector<Node>& nodes) : nodes_(nodes) {}

  const Node& at(uint32_t index) const { return nodes_[index]; }

  [[noreturn]] void fail(const Node& n, std::string_view message) const {
    throw Refusal{std::string(message) + place(n.mark)};
  }
  [[noreturn]] void type_error(const Node& n, std::string_view expected) const {
    fail(n, util::format("invalid type: {}, expected {}", describe(n), expected));
  }

  // Calls on_field(index, value) for each declared key in document order and
  // answers which keys occurred (bit i for fields[i]). A null is an empty
  // mapping; a declared key given twice is refused; other keys are skipped.
  template <class Fn>
  uint64_t record(const Node& n, std::string_view struct_name, Fields fields, Fn&& on_field) const {
    // With no bits set, the caller's `require` goes on to report its first required key. A record
    // without required keys keeps its defaults.
    if (is_null(n)) return 0;
    if (n.kind != Node::Kind::Map) type_error(n, struct_name);
    // One bit per field allows at most 64 declared keys; the longest table here has twelve. Fields
    // 0 and 2 together give binary 101.
    uint64_t seen = 0;
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& key = at(n.children[i]);
      // A null or a collection used as a key cannot match a declared name, so its pair is passed
      // over like an unknown key.
      if (key.kind != Node::Kind::Scalar) continue;
      for (size_t f = 0; f < fields.size(); ++f) {
        // Only the characters are compared: a quoted "id" and a plain `id` are the same field, and
        // having both is a duplicate.
        if (key.value != fields[f]) continue;
        if (seen & (uint64_t{1} << f)) fail(key, util::format("duplicate field `{}`", fields[f]));
        seen |= uint64_t{1} << f;
        // The value is decoded at once, so a fault inside it is reported ahead of a duplicate
        // further down or a missing key.
        on_field(f, at(n.children[i + 1]));
        break;
      }
    }
    return seen;
  }

  // The first of `required` (given in declaration order) that did not occur.
  void require(const Node& n, uint64_t seen, Fields fields, std::initializer_list<size_t> required) const {
    // Only presence is tested. A key whose value is null has occurred, so a required list may be
    // null and comes out empty, while `text` refuses a null by itself. The message points at the
    // mapping, as there is no key to point at.
    for (size_t f : required)
      if (!(seen & (uint64_t{1} << f))) fail(n, util::format("missing field `{}`", fields[f]));
  }

  std::string scalar_text(const Node& n) const {
    // `read_profile` has already refused raw NUL bytes, but an escape in a double-quoted scalar
    // turns into one only during parsing.
    if (n.value.find('\0') != std::string::npos) fail(n, "a text holds a NUL character");
    if (!util::is_valid_utf8(n.value)) fail(n, "a text is not valid UTF-8");
    return n.value;
  }

  // Any scalar, by its characters; null and collections are refused.
  std::string item_text(const Node& n) const {
    // Numbers and booleans pass with their spelling intact: `version: 1.10` gives the text "1.10",
    // including the final zero.
    if (n.kind != Node::Kind::Scalar || is_null(n)) type_error(n, "a string");
    return scalar_text(n);
  }

  // A required text: a null is as good as no value at all.
  std::string text(const Node& n, std::string_view field) const {
    if (is_null(n)) fail(n, util::format("missing field `{}`", field));
    return item_text(n);
  }

  std::optional<std::string> opt_text(const Node& n) const {
    if (is_null(n)) return std::nullopt;
    return item_text(n);
  }

  bool boolean(const Node& n) const {
    if (n.kind != Node::Kind::Scalar || resolve(n) != Resolved::Bool) type_error(n, "a boolean");
    // Only the spellings of true and false resolve as `Bool`, so the first letter settles it.
    return n.value[0] == 't' || n.value[0] == 'T';
  }

  std::optional<bool> opt_boolean(const Node& n) const {
    if (is_null(n)) return std::nullopt;
    return boolean(n);
  }

  uint64_t unsigned_int(const Node& n, uint64_t max, std::string_view expected) const {
    // A float is refused even when it is whole: `8080.0` is not an integer here.
    if (n.kind != Node::Kind::Scalar || resolve(n) != Resolved::Int) type_error(n, expected);
    std::string_view s = n.value;
    bool negative = !s.empty() && s.front() == '-';
    unsigned base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
      base = s[1] == 'x' ? 16 : 8;
      s.remove_prefix(2);
    } else {
      s = without_sign(s);
    }
    uint64_t value = 0;
    bool overflow = false;
    for (char c : s) {
      // Setting bit 0x20 lowers a letter: `F` is 0x46 and becomes 0x66, and 0x66 - 0x61 + 10 is
      // 15. `resolve` has already confined the characters to digits of the base, so no further
      // test is needed.
      unsigned d = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
      // Tested before multiplying, because unsigned arithmetic would wrap silently: `value * base
      // + d` fits exactly when `value` is at most `(max - d) / base`. Once set, the flag stays set
      // and `value` is left alone.
      if (value > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
      if (!overflow) value = value * base + d;
    }
    // `-0` is accepted as 0, and other negative numbers are refused. With the u16 limit, 65535
    // passes and 65536 does not.
    if (overflow || value > max || (negative && value != 0))
      fail(n, util::format("invalid value: integer `{}`, expected {}", unquoted_excerpt(n.value), expected));
    return value;
  }

  std::vector<std::string> texts(const Node& n) const {
    std::vector<std::string> out;
    // A key with nothing after it stands for an empty list, but a null item inside a list is
    // refused by `item_text`.
    if (is_null(n)) return out;
    if (n.kind != Node::Kind::Seq) type_error(n, "a sequence");
    out.reserve(n.children.size());
    for (uint32_t child : n.children) out.push_back(item_text(at(child)));
    return out;
  }

  // A name given twice keeps its last value.
  std::map<std::string, std::string> text_map(const Node& n) const {
    std::map<std::string, std::string> out;
    if (is_null(n)) return out;
    if (n.kind != Node::Kind::Map) type_error(n, "a map");
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      // Names follow the same rule as values: a plain `1` becomes the name "1", and a null key is
      // refused.
      std::string key = item_text(at(n.children[i]));
      out[std::move(key)] = item_text(at(n.children[i + 1]));
    }
    return out;
  }

 private:
  const std::vector<Node>& nodes_;
};

// The position in such a table is the index that the callback receives and that `require` takes. A
// change of order must be carried into both; this holds for each table below.
constexpr std::string_view kVersionCheckFields[] = {"cmd", "expected_pattern"};

VersionCheck read_version_check(const Decoder& d, const Node& n) {
  VersionCheck v;
  uint64_t seen = d.record(n, "struct VersionCheck", kVersionCheckFields, [&](size_t f, const Node& x) {
    if (f == 0) v.cmd = d.texts(x);
    else v.expected_pattern = d.text(x, kVersionCheckFields[f]);
  });
  d.require(n, seen, kVersionCheckFields, {0, 1});
  return v;
}

constexpr std::string_view kDiscoveryFields[] = {"binary_names", "search_paths", "desktop_file",
                                                 "app_bundle_id", "version_check"};

Discovery read_discovery(const Decoder& d, const Node& n) {
  Discovery v;
  uint64_t seen = d.record(n, "struct Discovery", kDiscoveryFields, [&](size_t f, const Node& x) {
    switch (f) {
      case 0: v.binary_names = d.texts(x); break;
      case 1: v.search_paths = d.texts(x); break;
      case 2: v.desktop_file = d.opt_text(x); break;
      case 3: v.app_bundle_id = d.opt_text(x); break;
      default: v.version_check = read_version_check(d, x); break;
    }
  });
  // Only `version_check` has to occur; without the other keys the lists stay empty and the
  // optionals unset.
  d.require(n, seen, kDiscoveryFields, {4});
  return v;
}

constexpr std::string_view kEnvFields[] = {"inject_from_vault", "inject_proxy", "extra"};

EnvSpec read_env(const Decoder& d, const Node& n) {
  EnvSpec v;
  // The answer is dropped because no key is required: absent ones keep the defaults of the struct.
  d.record(n, "struct EnvSpec", kEnvFields, [&](size_t f, const Node& x) {
    switch (f) {
      case 0: v.inject_from_vault = d.texts(x); break;
      case 1: v.inject_proxy = d.boolean(x); break;
      default: v.extra = d.text_map(x); break;
    }
  });
  return v;
}

std::optional<ToolUi> read_ui(const Decoder& d, const Node& n) {
  if (is_null(n)) return std::nullopt;
  if (n.kind != Node::Kind::Scalar) d.type_error(n, "enum ToolUi");
  // Any scalar gets as far as the word test, so `ui: 5` fails as an unknown variant, whereas a
  // list has already failed as a wrong type.
  std::string word = d.scalar_text(n);
  auto ui = parse_tool_ui(word);
  if (!ui) d.fail(n, util::format("unknown variant `{}`, expected one of `cli`, `gui`, `web`", word));
  return ui;
}

constexpr std::string_view kLaunchFields[] = {"args_template",    "cli_tool",        "ui", "web_port",
                                              "web_url_template", "single_instance", "env"};

Launch read_launch(const Decoder& d, const Node& n) {
  Launch v;
  uint64_t seen = d.record(n, "struct Launch", kLaunchFields, [&](size_t f, const Node& x) {
    switch (f) {
      case 0: v.args_template = d.texts(x); break;
      case 1: v.cli_tool = d.boolean(x); break;
      case 2: v.ui = read_ui(d, x); break;
      case 3:
        // A null leaves the port unset. Otherwise the limit handed to `unsigned_int` is what keeps
        // the narrowing cast from losing bits.
        if (!is_null(x))
          v.web_port = static_cast<uint16_t>(d.unsigned_int(x, std::numeric_limits<uint16_t>::max(), "u16"));
        break;
      case 4: v.web_url_template = d.opt_text(x); break;
      case 5: v.single_instance = d.opt_boolean(x); break;
      default: v.env = read_env(d, x); break;
    }
  });
  // `args_template`, `cli_tool` and `env` must occur, though a null `env` is enough and gives the
  // defaults.
  d.require(n, seen, kLaunchFields, {0, 1, 6});
  return v;
}

constexpr std::string_view kFsFields[] = {"reads", "writes", "network"};

FsPolicy read_fs_policy(const Decoder& d, const Node& n) {
  FsPolicy v;
  uint64_t seen = d.record(n, "struct FsPolicy", kFsFields, [&](size_t f, const Node& x) {
    switch (f) {
      case 0: v.reads = d.texts(x); break;
      case 1: v.writes = d.texts(x); break;
      default: v.network = d.boolean(x); break;
    }
  });
  // Whether there is network access must be stated; absent path lists mean no entries.
  d.require(n, seen, kFsFields, {2});
  return v;
}

constexpr std::string_view kNetworkFields[] = {"expected_domains", "warn_on_other"};

NetworkSpec read_network(const Decoder& d, const Node& n) {
  NetworkSpec v;
  // No key is required, and `warn_on_other` stays true unless the text sets it.
  d.record(n, "struct NetworkSpec", kNetworkFields, [&](size_t f, const Node& x) {
    if (f == 0) v.expected_domains = d.texts(x);
    else v.warn_on_other = d.boolean(x);
  });
  return v;
}

constexpr std::string_view kCredentialFields[] = {"name", "scan_paths", "scan_shell_rc", "secret_service_match"};

CredentialSpec read_credential(const Decoder& d, const Node& n) {
  CredentialSpec v;
  uint64_t seen = d.record(n, "struct CredentialSpec", kCredentialFields, [&](size_t f, const Node& x) {
    switch (f) {
      case 0: v.name = d.text(x, kCredentialFields[f]); break;
      case 1: v.scan_paths = d.texts(x); break;
      case 2: v.scan_shell_rc = d.boolean(x); break;
      default: v.secret_service_match = d.opt_text(x); break;
    }
  });
  d.require(n, seen, kCredentialFields, {0});
  return v;
}

std::vector<CredentialSpec> read_credentials(const Decoder& d, const Node& n) {
  std::vector<CredentialSpec> out;
  if (is_null(n)) return out;
  if (n.kind != Node::Kind::Seq) d.type_error(n, "a sequence");
  // A null item is read as an empty mapping and so fails for its missing `name`.
  for (uint32_t child : n.children) out.push_back(read_credential(d, d.at(child)));
  return out;
}

constexpr std::string_view kSignatureFields[] = {"algorithm", "public_key_id", "signature"};

std::optional<Signature> read_signature(const Decoder& d, const Node& n) {
  // Null means no signature, whereas an empty mapping is a block without its required keys and is
  // refused.
  if (is_null(n)) return std::nullopt;
  Signature v;
  uint64_t seen = d.record(n, "struct Signature", kSignatureFields, [&](size_t f, const Node& x) {
    std::string value = d.text(x, kSignatureFields[f]);
    if (f == 0) v.algorithm = std::move(value);
    else if (f == 1) v.public_key_id = std::move(value);
    else v.signature = std::move(value);
  });
  d.require(n, seen, kSignatureFields, {0, 1, 2});
  return v;
}

constexpr std::string_view kProfileFields[] = {"schema_version", "id",       "name",       "version",
                                               "description",    "icon",     "discovery",  "launch",
                                               "fs_policy",      "network",  "credentials", "signature"};

Profile read_document(const Decoder& d, const Node& n) {
  Profile v;
  // Tested here because `record` would take a null for an empty mapping: a document that is just
  // `~` is reported as a wrong type, not as a missing field.
  if (n.kind != Node::Kind::Map) d.type_error(n, "struct Profile");
  uint64_t seen = d.record(n, "struct Profile", kProfileFields, [&](size_t f, const Node& x) {
    switch (f) {
      // Only the range of the type is tested here; whether the version is supported is left to
      // validation.
      case 0: v.schema_version = static_cast<uint32_t>(d.unsigned_int(x, UINT32_MAX, "u32")); break;
      case 1: v.id = d.text(x, kProfileFields[f]); break;
      case 2: v.name = d.text(x, kProfileFields[f]); break;
      case 3: v.version = d.text(x, kProfileFields[f]); break;
      case 4: v.description = d.text(x, kProfileFields[f]); break;
      case 5: v.icon = d.opt_text(x); break;
      case 6: v.discovery = read_discovery(d, x); break;
      case 7: v.launch = read_launch(d, x); break;
      case 8: v.fs_policy = read_fs_policy(d, x); break;
      case 9: v.network = read_network(d, x); break;
      case 10: v.credentials = read_credentials(d, x); break;
      default: v.signature = read_signature(d, x); break;
    }
  });
  // Only `icon`, `credentials` and `signature` may be left out. `network` has to occur even though
  // no key inside it is required.
  d.require(n, seen, kProfileFields, {0, 1, 2, 3, 4, 6, 7, 8, 9});
  v.trust_tier = TrustTier::UserAuthored;
  return v;
}

// Uses `msg` and not `what()`, because yaml-cpp puts its own position into the latter and the
// place would appear twice.
std::string parser_message(const YAML::Exception& e) { return e.msg + place(e.mark); }

}  // namespace

util::Result<Profile, std::string> read_profile(std::string_view text) {
  // The size is tested first, so that the scans below and the copy for the stream stay bounded.
  if (text.size() > kMaxProfileBytes)
    return util::err(util::format("the text is larger than {} bytes", kMaxProfileBytes));
  if (text.find('\0') != std::string_view::npos) return util::err("the text holds a NUL character");
  if (!util::is_valid_utf8(text)) return util::err("the text is not valid UTF-8");
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder tree;
    // Parsing finishes before any field is decoded, so a syntax fault anywhere in the document is
    // reported ahead of a wrong or missing field.
    if (!parser.HandleNextDocument(tree) || !tree.have_root) return util::err("the text holds no document");
    SecondDocument second;
    // Asks for one more document just to learn whether one starts. This comes before decoding, so
    // an extra document is also reported ahead of faulty fields.
    parser.HandleNextDocument(second);
    Decoder decoder(tree.nodes);
    // The profile owns its texts, so nothing in it refers to the tree, which is destroyed on
    // return.
    return read_document(decoder, tree.nodes[tree.root]);
  } catch (const Refusal& r) {
    return util::err(r.message);
  } catch (const YAML::Exception& e) {
    // This handler must stay ahead of the general one: `YAML::Exception` is a standard exception
    // too, and the other would lose the separate mark.
    return util::err(parser_message(e));
  } catch (const std::exception& e) {
    // yaml-cpp reports some faults with plain standard exceptions.
    return util::err(std::string("malformed YAML: ") + e.what());
  }
}

}  // namespace holvik::profile::yaml
