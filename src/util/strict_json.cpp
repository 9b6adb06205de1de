/*
 * Parses JSON text into a tree with a recorded end offset per value, and decodes nodes into
 * checked C++ values. nlohmann's parser drives DocumentBuilder through SAX events; the builder
 * records offsets in pre-order, and Document::at later counts nodes in that order to turn a node's
 * address back into a line and column. Reader and Record build their messages this way, so the
 * nodes they are given must belong to the reader's own document, not to a copy.
 */
#include "util/strict_json.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::util::json {
namespace {

// A pointer into the text that publishes how far the lexer has read, so the
// builder knows where each value ends (nlohmann keeps its position private).
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p;
  // Shared by all copies of the iterator, so the builder sees the progress the parser makes on its
  // own copy.
  const char** furthest;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    ++p;
    if (p > *furthest) *furthest = p;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p == o.p; }
  bool operator!=(const TrackingIterator& o) const { return p != o.p; }
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest ("parse error at line 1, column 2: ...") is what the user needs. The
// lexer quotes the bytes it read, which may be invalid UTF-8.
std::string clean_message(std::string_view what) {
  if (what.rfind("[json.exception.", 0) == 0) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return lossy_utf8(what);
}

}  // namespace

// Builds the tree from nlohmann's SAX events. Members given twice are
// appended to the object's underlying vector, so both survive.
class DocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DocumentBuilder(std::string_view text) : text_(text), furthest_(text.data()) {
    doc_.line_starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') doc_.line_starts_.push_back(i + 1);
  }

  // Good for one call, since success moves the document out of the builder.
  Result<Document> run() {
    // Checked before parsing because nlohmann itself skips a leading byte-order mark.
    if (text_.size() >= 3 && text_.substr(0, 3) == "\xEF\xBB\xBF")
      return err("byte-order mark not allowed" + doc_.locate(1));
    TrackingIterator first{text_.data(), &furthest_};
    TrackingIterator last{text_.data() + text_.size(), &furthest_};
    // The flags after the format refuse data behind the value and refuse comments.
    if (!Json::sax_parse(first, last, this, nlohmann::json::input_format_t::json, true, false))
      return err(error_.empty() ? std::string("malformed JSON") : error_);
    doc_.ends_ = std::move(ends_);
    return std::move(doc_);
  }

  // --- SAX interface ---
  bool null() { return put(Json(nullptr), offset()); }
  bool boolean(bool v) { return put(Json(v), offset()); }
  // Numbers have no closing byte of their own, so they need number_end(); strings and literals end
  // on a byte the lexer has just read, and offset() is already right for them.
  bool number_integer(number_integer_t v) { return put(Json(v), number_end()); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v), number_end()); }
  bool number_float(number_float_t v, const string_t&) {
    size_t end = number_end();
    if (!std::isfinite(v)) return fail(end, "number out of range");
    return put(Json(v), end);
  }
  bool string(string_t& v) { return put(Json(std::move(v)), offset()); }
  bool binary(binary_t&) { return fail(offset(), "unexpected binary value"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  // The null stored here is a placeholder: the member's value comes with the next event, and
  // place() writes it through slot_.
  bool key(string_t& k) {
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    // Straight into the vector: ordered_map::emplace would drop a repeat.
    members.emplace_back(std::move(k), nullptr);
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // The position is clamped to the text size so that locate() never gets an offset past the end.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = clean_message(ex.what());
    // Syntax errors carry their place; others (a number too large) do not.
    if (error_.rfind("parse error at line ", 0) != 0) error_ += doc_.locate(std::min(position, text_.size()));
    return false;
  }

 private:
  size_t offset() const { return static_cast<size_t>(furthest_ - text_.data()); }
  // The lexer reads one byte past a number before it knows the number ended.
  size_t number_end() const {
    size_t end = offset();
    // In "[12,3]" the lexer has read four bytes when it reports 12; the last is the comma, so the
    // end becomes 3. A number that ends the text has no such extra byte, and the offset stays as
    // it is.
    if (end > 0 && end <= text_.size() && !is_number_byte(text_[end - 1])) --end;
    return end;
  }

  bool fail(size_t at, std::string_view message) {
    error_ = std::string(message) + doc_.locate(at);
    return false;
  }

  // Stores the value as the root, as the next element of the innermost array, or in the pending
  // member. The returned address is where the node now lives, which open() needs for its stack.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      doc_.root_ = std::move(v);
      return &doc_.root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      auto& items = parent->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Json&& v, size_t end) {
    place(std::move(v));
    ends_.push_back(end);
    return true;
  }

  bool open(Json&& v) {
    // The stack holds the containers already open, so 128 nested ones pass and the 129th is
    // refused before it is stored.
    if (stack_.size() >= kMaxDepth) return fail(offset(), "recursion limit exceeded");
    // Only the newest container grows while it is open, so the pointers to
    // the enclosing ones stay valid.
    stack_.push_back(place(std::move(v)));
    // A container's end is unknown until it closes, yet its entry must precede those of its
    // children. So a 0 is reserved now and close() fills it in: "[1,[2]]" ends up as 7, 2, 6, 5.
    open_.push_back(ends_.size());
    ends_.push_back(0);
    return true;
  }

  bool close() {
    ends_[open_.back()] = offset();
    open_.pop_back();
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const char* furthest_;
  Document doc_;
  // Containers still open, outermost first. open_ runs parallel to it with the index of each one's
  // entry in ends_, so both are pushed and popped together.
  std::vector<Json*> stack_;
  std::vector<size_t> open_;
  std::vector<size_t> ends_;
  // Where the newest key's value goes. After a nested object closes it may still point into that
  // object, which does no harm because key() sets it again before the next member's value.
  Json* slot_ = nullptr;
  std::string error_;
};

std::string Document::locate(size_t offset) const {
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  size_t line = static_cast<size_t>(it - line_starts_.begin());
  size_t column = offset - *(it - 1);
  return format(" at line {} column {}", line, column);
}

namespace {
// Advances *i over the values before `node` in document order; true when
// `node` was found below (or at) v.
bool seek(const Json& v, const Json* node, size_t* i) {
  // Compares addresses, not contents, because equal values may occur many times in a document.
  if (&v == node) return true;
  // Counting a node before its children matches the order of ends_. In "[1,[2]]" the 2 is reached
  // with *i at 3, and ends_[3] is 5.
  ++*i;
  if (v.is_object()) {
    for (const auto& member : v.get_ref<const Json::object_t&>())
      if (seek(member.second, node, i)) return true;
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (seek(item, node, i)) return true;
  }
  return false;
}
}  // namespace

std::string Document::at(const Json& node, std::string_view message) const {
  // The SAX events came in document order, the pre-order of the tree, which
  // is how ends_ was filled.
  size_t i = 0;
  size_t end = seek(root_, &node, &i) && i < ends_.size() ? ends_[i] : 0;
  return std::string(message) + locate(end);
}

Result<Document> parse(std::string_view text) { return DocumentBuilder(text).run(); }

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      // The number is written anew from its value, not quoted from the text: 1e3 appears as
      // `1000.0`.
      return format("floating point `{}`", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::string:
      return format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void Reader::fail(const Json& at, std::string_view message) const {
  // The text is built before the throw, so the exception holds no reference to the document.
  throw DecodeError{doc_.at(at, message)};
}

void Reader::type_error(const Json& at, std::string_view expected) const {
  fail(at, format("invalid type: {}, expected {}", describe(at), expected));
}

std::string Reader::string(const Json& v, std::string_view expected) const {
  if (!v.is_string()) type_error(v, expected);
  return v.get<std::string>();
}

int64_t Reader::i64(const Json& v) const {
  // is_number_integer() is also true for unsigned values, hence the second test. nlohmann parses
  // non-negative integers as unsigned, so a plain 5 takes the branch below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      fail(v, format("invalid value: integer `{}`, expected i64", x));
    return static_cast<int64_t>(x);
  }
  type_error(v, "i64");
}

namespace {
// Shared by u32() and u64(). A number of the right kind but out of range is an "invalid value",
// such as 4294967296 for u32; a float or any other kind is a type error.
template <class U>
U unsigned_value(const Reader& r, const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > std::numeric_limits<U>::max()) r.fail(v, format("invalid value: integer `{}`, expected {}", x, expected));
    return static_cast<U>(x);
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    // The sign is tested first because the cast would turn -1 into a huge positive number. A
    // parsed "-0" arrives here as signed 0 and is accepted.
    if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<U>::max())
      r.fail(v, format("invalid value: integer `{}`, expected {}", x, expected));
    return static_cast<U>(x);
  }
  r.type_error(v, expected);
}
}  // namespace

uint32_t Reader::u32(const Json& v) const { return unsigned_value<uint32_t>(*this, v, "u32"); }
uint64_t Reader::u64(const Json& v) const { return unsigned_value<uint64_t>(*this, v, "u64"); }

bool Reader::boolean(const Json& v) const {
  if (!v.is_boolean()) type_error(v, "a boolean");
  return v.get<bool>();
}

std::vector<std::string> Reader::strings(const Json& v) const {
  std::vector<std::string> out;
  // An element of the wrong type is reported at its own place, not at the array's.
  items(v, [&](const Json& item) { out.push_back(string(item)); });
  return out;
}

Record Reader::record(const Json& v, std::string_view name,
                      std::initializer_list<std::string_view> fields) const {
  if (!v.is_object()) type_error(v, name);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    auto it = std::find(fields.begin(), fields.end(), key);
    if (it == fields.end()) continue;
    auto i = static_cast<size_t>(it - fields.begin());
    // Reported at the repeated member's value, not at the first one.
    if (seen[i]) fail(value, format("duplicate field `{}`", key));
    seen[i] = true;
  }
  // The Record keeps references to this reader and to v, so both must outlive it.
  return Record(*this, v);
}

const Json* Record::find(std::string_view key) const {
  // The first match wins. record() has ruled out repeats only for the fields it was given, so a
  // key looked up here should be in that list.
  for (const auto& [k, value] : object_.get_ref<const Json::object_t&>())
    if (k == key) return &value;
  return nullptr;
}

const Json& Record::require(std::string_view key) const {
  const Json* v = find(key);
  // The place is the object's end, so for {"a":1} the message names column 7, the closing brace. A
  // member that is present but null counts as found.
  if (!v) reader_.fail(object_, format("missing field `{}`", key));
  return *v;
}

}  // namespace holvik::util::json
