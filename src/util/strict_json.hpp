#pragma once
// A strict reader and a fixed-format writer for the program's own JSON files.
//
// The files hold user state and are read back at start-up, so the reader is
// stricter than nlohmann's defaults: a byte-order mark, invalid UTF-8 and
// trailing data are refused; integers stay exact and are never confused with
// floats (12.5 and 1e3 are not integers); nesting is capped. Object members
// given twice are both kept, in document order, so that a record decoder can
// refuse "duplicate field `x`" while a map decoder keeps the later value.
// Every message carries the line and column it refers to.
//
// Decoding runs inside decode(): the helpers below throw DecodeError, which
// never leaves decode() (it becomes the error text of the Result).
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace holvik::util::json {

// Deeper nesting than this is refused while parsing.
inline constexpr size_t kMaxDepth = 128;

// A parsed text: the tree plus where each value ended in the text, for
// messages. Move-only, so that nodes handed out stay where they are.
class Document {
 public:
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Json& root() const { return root_; }
  // "{message} at line {} column {}", placed at the end of `node` (a node of
  // this document). Finding the node walks the tree: meant for the one error
  // that ends a decoding, not for every value.
  std::string at(const Json& node, std::string_view message) const;

 private:
  friend class DocumentBuilder;
  Document() = default;
  std::string locate(size_t offset) const;

  Json root_;
  std::vector<size_t> ends_;  // end offset of each value, in document (pre-)order
  std::vector<size_t> line_starts_;
};

// Parses one JSON text under the rules above.
Result<Document> parse(std::string_view text);

// Two-space indentation, "key": value, {} and [] when empty, no final line
// break. Texts put into a Json must already be UTF-8 (convert paths with
// util::lossy_utf8); a stray invalid byte is written as U+FFFD.
std::string pretty(const Json& value);

// How a value appears in a type error: "integer `5`", "string \"x\"",
// "floating point `12.5`", "map", "sequence", "null", "boolean `true`".
std::string describe(const Json& value);

struct DecodeError {
  std::string text;
};

class Record;

class Reader {
 public:
  explicit Reader(const Document& doc) : doc_(doc) {}

  [[noreturn]] void fail(const Json& at, std::string_view message) const;
  // "invalid type: {found}, expected {expected}"
  [[noreturn]] void type_error(const Json& at, std::string_view expected) const;

  std::string string(const Json& v, std::string_view expected = "a string") const;
  int64_t i64(const Json& v) const;
  uint32_t u32(const Json& v) const;
  uint64_t u64(const Json& v) const;
  bool boolean(const Json& v) const;
  std::vector<std::string> strings(const Json& v) const;

  // An absent member or a null gives nothing; anything else is decoded by fn.
  template <class Fn>
  auto optional(const Json* v, Fn&& fn) const -> std::optional<decltype(fn(*v))> {
    if (!v || v->is_null()) return std::nullopt;
    return fn(*v);
  }

  // Calls fn(item) for each element of an array.
  template <class Fn>
  void items(const Json& v, Fn&& fn) const {
    if (!v.is_array()) type_error(v, "a sequence");
    for (const auto& item : v) fn(item);
  }

  // Calls fn(key, value) for each member of an object, in document order and
  // duplicates included: a caller that assigns keeps the later value.
  template <class Fn>
  void members(const Json& v, Fn&& fn) const {
    if (!v.is_object()) type_error(v, "a map");
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) fn(key, value);
  }

  // Opens an object as the record `name` ("struct Settings") with the given
  // known fields; a known field given twice is refused here, unknown members
  // are ignored.
  Record record(const Json& v, std::string_view name,
                std::initializer_list<std::string_view> fields) const;

 private:
  const Document& doc_;
};

class Record {
 public:
  // The member, or nullptr when it is absent.
  const Json* find(std::string_view key) const;
  // The member; "missing field `{}`" when it is absent.
  const Json& require(std::string_view key) const;
  const Reader& reader() const { return reader_; }

 private:
  friend class Reader;
  Record(const Reader& reader, const Json& object) : reader_(reader), object_(object) {}
  const Reader& reader_;
  const Json& object_;
};

// Parses `text` and hands the root to fn(reader, root); the parse error or
// the first DecodeError becomes the error text.
template <class Fn>
auto decode(std::string_view text, Fn&& fn)
    -> Result<decltype(fn(std::declval<const Reader&>(), std::declval<const Json&>()))> {
  auto doc = parse(text);
  if (!doc.ok()) return Err{std::move(doc).error()};
  Reader reader(doc.value());
  try {
    return fn(reader, doc.value().root());
  } catch (DecodeError& e) {
    return Err{std::move(e.text)};
  }
}

}  // namespace holvik::util::json
