/*
 * Runs JSON text through the strict reader and compares the decoded value or the error text. The
 * decoding cases go through decode_sample, which fills a Sample inside a callback, so a failed
 * read there comes back as the error of the Result. Cases about the tree, number kinds and nesting
 * call parse directly, and the last one checks the writer, pretty.
 */
#include "util/strict_json.hpp"

#include <gtest/gtest.h>

#include <map>

#include "util/text.hpp"

namespace holvik::util::json {
namespace {

// Only name and count are required. The optional fields and the two containers may be missing, and
// the containers then stay empty.
struct Sample {
  std::string name;
  int64_t count = 0;
  std::optional<uint32_t> small;
  std::optional<uint64_t> big;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  std::map<std::string, std::string> map;
};

Result<Sample> decode_sample(std::string_view text) {
  return decode(text, [](const Reader& r, const Json& root) {
    // The list names the known fields: a repeated one is an error, while an unlisted one is
    // ignored even when it comes twice. The text "struct Sample" is what a root of the wrong type
    // is reported against.
    auto rec = r.record(root, "struct Sample", {"name", "count", "small", "big", "flag", "tags", "map"});
    Sample s;
    s.name = r.string(rec.require("name"));
    s.count = r.i64(rec.require("count"));
    // The lambda converts a present value; null is accepted for an optional field just as a
    // missing one is.
    s.small = r.optional(rec.find("small"), [&](const Json& v) { return r.u32(v); });
    s.big = r.optional(rec.find("big"), [&](const Json& v) { return r.u64(v); });
    s.flag = r.optional(rec.find("flag"), [&](const Json& v) { return r.boolean(v); });
    if (const Json* t = rec.find("tags")) s.tags = r.strings(*t);
    // insert_or_assign lets a later equal key replace the earlier value, where insert would keep
    // the first.
    if (const Json* m = rec.find("map"))
      r.members(*m, [&](const std::string& k, const Json& v) { s.map.insert_or_assign(k, r.string(v)); });
    return s;
  });
}

// Columns count from 1 and point at the end of the offending value: in the 12.5 row the number
// fills columns 21 to 24, so the message says 24. A missing field is reported at the closing brace
// of its object. Errors in the syntax itself have their own wording, with a comma between line and
// column.
TEST(StrictJson, AcceptsOrRefusesWithPositionedMessages) {
  struct Row {
    std::string in;
    std::string error;  // empty: accepted; else the exact message
  } rows[] = {
      {R"({"name":"a","count":1})", ""},
      {R"({"count":-0,"name":"a","unknown":[1,{"x":null}],"unknown":2})", ""},  // unknown keys, even twice
      {R"({"name":"a","count":1,"small":null,"flag":true,"big":18446744073709551615})", ""},
      {"\xEF\xBB\xBF{\"name\":\"a\",\"count\":1}", "byte-order mark not allowed at line 1 column 1"},
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 22"},
      {R"({"name":"a","count":12.5})", "invalid type: floating point `12.5`, expected i64 at line 1 column 24"},
      {R"({"name":"a","count":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 23"},
      {R"({"name":"a","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"name":"a","count":1,"small":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {R"({"name":"a","count":1,"small":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({"name":"a","count":1,"big":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 30"},
      {R"({"name":"a","count":1,"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 30"},
      {R"({"name":"a","count":1,"tags":["x",7]})", "invalid type: integer `7`, expected a string at line 1 column 35"},
      {R"({"name":"a","count":1,"map":[]})", "invalid type: sequence, expected a map at line 1 column 30"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"{\n  \"name\": 1,\n  \"count\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 11"},
      {R"({"name":"a","count":1e400})", "number overflow parsing '1e400' at line 1 column 25"},
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {" \n ", "parse error at line 2, column 2: syntax error while parsing value - unexpected end of input; "
               "expected '[', '{', or a literal"},
      {R"({"name":"a","count":1} x)", "parse error at line 1, column 24: syntax error while parsing value - "
                                     "invalid literal; last read: '1} x'; expected end of input"},
      {R"({"name":"a","count":1,})", "parse error at line 1, column 23: syntax error while parsing object key - "
                                    "unexpected '}'; expected string literal"},
  };
  for (const auto& row : rows) {
    auto r = decode_sample(row.in);
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.in << " -> " << (r.ok() ? "" : r.error());
    } else {
      // Ends the test here, so error() is not asked of a result that succeeded.
      ASSERT_FALSE(r.ok()) << row.in;
      EXPECT_EQ(r.error(), row.error) << row.in;
    }
  }
}

TEST(StrictJson, InvalidUtf8IsRefusedAndTheMessageStaysText) {
  // A byte UTF-8 never uses, an overlong form inside a key and an encoded surrogate.
  for (std::string in : {std::string("{\"name\":\"a\xFF\",\"count\":1}"), std::string("{\"n\xC0\xAF\":1}"),
                         std::string("{\"name\":\"\xED\xA0\x80\",\"count\":1}")}) {
    auto r = decode_sample(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_NE(r.error().find("ill-formed UTF-8"), std::string::npos) << r.error();
    // An error may quote the input, so the message is checked for broken bytes of its own.
    EXPECT_TRUE(is_valid_utf8(r.error())) << r.error();
  }
}

TEST(StrictJson, MapsKeepTheLaterOfTwoKeysAndNumbersStayExact) {
  auto r = decode_sample(R"({"name":"a","count":-9223372036854775808,"big":18446744073709551615,
                             "map":{"k":"first","j":"x","k":"second"}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->count, INT64_MIN);
  // A double cannot hold UINT64_MAX exactly, so this fails if the number ever passes through one.
  EXPECT_EQ(r->big, UINT64_MAX);
  EXPECT_EQ(r->map, (std::map<std::string, std::string>{{"j", "x"}, {"k", "second"}}));

  // The tree itself holds both members in document order.
  auto doc = parse(R"({"k":1,"k":2})");
  ASSERT_TRUE(doc.ok());
  // Reads the container itself, since a lookup by key could return just one of the two members.
  const auto& members = doc->root().get_ref<const Json::object_t&>();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members.begin()->second, 1);
  EXPECT_EQ(std::next(members.begin())->second, 2);
  // A float is a float even when its value is whole.
  EXPECT_TRUE(parse("1e3")->root().is_number_float());
  EXPECT_TRUE(parse("10")->root().is_number_unsigned());
}

TEST(StrictJson, NestingIsCapped) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).ok());
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.ok());
  // The column follows from kMaxDepth, so a new limit needs a new number here.
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1 << 20, '[')).ok());
}

TEST(StrictJson, PrettyWritesTheFixedFormat) {
  Json v = Json::object();
  v["b"] = Json::object();
  v["a"] = Json::array({"x", nullptr, 3, 1000.0});
  v["c"] = Json::array();
  v["d"] = Json::object({{"n", "caf\xC3\xA9 \"q\"\n"}});
  // Members are written in insertion order, b before a, empty containers stay on one line, and
  // 1000.0 keeps its decimal so that it reads back as a float.
  EXPECT_EQ(pretty(v),
            "{\n"
            "  \"b\": {},\n"
            "  \"a\": [\n"
            "    \"x\",\n"
            "    null,\n"
            "    3,\n"
            "    1000.0\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"n\": \"caf\xC3\xA9 \\\"q\\\"\\n\"\n"
            "  }\n"
            "}");
  // A stray invalid byte cannot make the writer fail.
  EXPECT_EQ(pretty(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace holvik::util::json
