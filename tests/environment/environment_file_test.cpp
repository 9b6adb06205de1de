// environments.json: the exact bytes the writer produces, and what the
// strict reader accepts and refuses.
#include <gtest/gtest.h>

#include "environment/environment.hpp"
#include "util/format.hpp"

namespace holvik::environment {
namespace {

// EXPECT is used because ASSERT cannot appear in a function that returns a value. A bad text
// therefore records a failure and yields a default id, and the test carries on.
util::Uuid id_of(std::string_view text) {
  auto id = util::parse_uuid(text);
  EXPECT_TRUE(id.ok()) << text;
  return id.ok() ? id.value() : util::Uuid{};
}

// On failure this returns an empty map, so tests that go on to use begin() first assert the size.
Persisted parse_ok(std::string_view text) {
  auto parsed = parse_environments_file(text);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error()) << "\n" << text;
  return parsed.ok() ? std::move(parsed).value() : Persisted{};
}

// Returns an empty string on failure, which then also fails the caller's comparison or search.
std::string write_ok(const Persisted& p) {
  auto bytes = write_environments_file(p);
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error());
  return bytes.ok() ? bytes.value() : std::string();
}

// A record with only the required members, for building test files.
std::string minimal_record(std::string_view id, std::string_view extra = "") {
  // `extra` is pasted straight after the last member, so it must bring its own leading comma. The
  // id is not validated, which lets tests build records with a bad one.
  return util::format(
      R"({"id":"{}","name":"n","folders":["/w"],"state":"secured","created_at":1,"last_used_at":2{}})", id,
      extra);
}

// The key and the record's own id are passed separately, so a test can make them disagree. Neither
// is escaped.
std::string file_with(std::string_view key, std::string_view record) {
  return R"({"environments":{")" + std::string(key) + "\":" + std::string(record) + "}}";
}

// Already in the lower-case, hyphenated spelling that the writer produces, so it can be compared
// with output directly.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(EnvironmentsFile, EmptyStoreIsThreeLines) {
  // The text has no newline after the closing brace.
  EXPECT_EQ(write_ok({}), "{\n  \"environments\": {}\n}");
  EXPECT_TRUE(parse_ok("{\n  \"environments\": {}\n}").empty());
  // A root without the member (a typo in its name) is refused: loading it
  // as empty would write the user's environments away at the next change.
  for (std::string_view text : {R"({"other": 1})", "{}", R"({"Environments": {}})"}) {
    auto r = parse_environments_file(text);
    ASSERT_FALSE(r.ok()) << text;
    // rfind with position 0 tests for a prefix, so the column number after it is left open. The
    // third text shows that member names are case-sensitive: "Environments" counts as unknown, and
    // the required member is still missing.
    EXPECT_EQ(r.error().rfind("missing field `environments` at line 1 column", 0), 0u) << r.error();
  }
}

// Sets each member to something other than its default, so a member that the writer drops or the
// reader ignores breaks one of the comparisons. The golden text also fixes member order, two-space
// indentation and the spelling of the enum values.
TEST(EnvironmentsFile, FullRecordGolden) {
  Environment e;
  e.id = id_of(kId);
  e.name = "Site";
  // The trailing slash and the double slash must survive: paths are stored as given, not
  // normalized.
  e.folders = {"/work/site/", "/work//lib"};
  e.disabled_folders = {"/work//lib"};
  e.readonly_folders = {"/work/site"};
  e.blocked_hosts = {"example.com", ".ads.example"};
  e.vault_keys = std::vector<std::string>{"OPENAI_API_KEY"};
  e.frameworks = {"rust", "node"};
  e.tool_profile_ids = {"claude", "codex"};
  e.write_mode = WriteMode::overlay;
  // Differs from write_mode on purpose, so swapping the two members would show.
  e.active_write_mode = WriteMode::direct;
  e.state = EnvironmentState::paused;
  e.paused_tool_profile_ids = {"claude"};
  // Times are signed; a negative one is kept.
  e.created_at = -5;
  e.last_used_at = 1700000000;
  // The largest values that fit: 2^64 - 1 for memory_mb and 2^32 - 1 for max_tasks. Passing the
  // first through a double would round it and break the golden text.
  e.resource_limits = {50, 18446744073709551615ull, 4294967295u};
  e.network_isolation = NetworkIsolation::filtered;
  e.frozen = true;
  const std::string golden = R"({
  "environments": {
    "0f8fad5b-d9cb-469f-a165-70867728950e": {
      "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
      "name": "Site",
      "folders": [
        "/work/site/",
        "/work//lib"
      ],
      "disabled_folders": [
        "/work//lib"
      ],
      "readonly_folders": [
        "/work/site"
      ],
      "blocked_hosts": [
        "example.com",
        ".ads.example"
      ],
      "vault_keys": [
        "OPENAI_API_KEY"
      ],
      "frameworks": [
        "rust",
        "node"
      ],
      "tool_profile_ids": [
        "claude",
        "codex"
      ],
      "write_mode": "overlay",
      "active_write_mode": "direct",
      "state": "paused",
      "paused_tool_profile_ids": [
        "claude"
      ],
      "created_at": -5,
      "last_used_at": 1700000000,
      "resource_limits": {
        "cpu_percent": 50,
        "memory_mb": 18446744073709551615,
        "max_tasks": 4294967295
      },
      "network_isolation": "filtered",
      "frozen": true
    }
  }
})";
  // The map key is the id, which the file therefore holds twice: as the member name and inside the
  // record.
  Persisted p{{e.id, e}};
  EXPECT_EQ(write_ok(p), golden);
  EXPECT_EQ(parse_ok(golden), p);
  // The compact form has the same members in the same order.
  EXPECT_EQ(json_of(e).dump(),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Site","folders":["/work/site/","/work//lib"],)"
            R"("disabled_folders":["/work//lib"],"readonly_folders":["/work/site"],"blocked_hosts":["example.com",)"
            R"(".ads.example"],"vault_keys":["OPENAI_API_KEY"],"frameworks":["rust","node"],"tool_profile_ids":)"
            R"(["claude","codex"],"write_mode":"overlay","active_write_mode":"direct","state":"paused",)"
            R"("paused_tool_profile_ids":["claude"],"created_at":-5,"last_used_at":1700000000,"resource_limits":)"
            R"({"cpu_percent":50,"memory_mb":18446744073709551615,"max_tasks":4294967295},)"
            R"("network_isolation":"filtered","frozen":true})");
}

// The writer leaves nothing out: unset optionals become null, empty lists become [], and
// resource_limits stays an object with three nulls. Reading those nulls back must give unset
// values again.
TEST(EnvironmentsFile, UnsetOptionalsAreWrittenAsNullsAndReadBack) {
  Environment e;
  e.id = id_of(kId);
  e.name = "";
  e.folders = {"/w"};
  const std::string golden = R"({
  "environments": {
    "0f8fad5b-d9cb-469f-a165-70867728950e": {
      "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
      "name": "",
      "folders": [
        "/w"
      ],
      "disabled_folders": [],
      "readonly_folders": [],
      "blocked_hosts": [],
      "vault_keys": null,
      "frameworks": [],
      "tool_profile_ids": [],
      "write_mode": "direct",
      "active_write_mode": null,
      "state": "secured",
      "paused_tool_profile_ids": [],
      "created_at": 0,
      "last_used_at": 0,
      "resource_limits": {
        "cpu_percent": null,
        "memory_mb": null,
        "max_tasks": null
      },
      "network_isolation": "shared",
      "frozen": false
    }
  }
})";
  Persisted p{{e.id, e}};
  EXPECT_EQ(write_ok(p), golden);
  EXPECT_EQ(parse_ok(golden), p);

  // An empty allowlist is not the same as none.
  e.vault_keys = std::vector<std::string>{};
  // An unset vault_keys is written as null and an empty one as []. Comparing the re-read map with
  // q fails if the reader merges the two.
  Persisted q{{e.id, e}};
  std::string with_empty = write_ok(q);
  EXPECT_NE(with_empty.find("\"vault_keys\": [],"), std::string::npos);
  EXPECT_EQ(parse_ok(with_empty), q);
}

// The record holds just the six required members, and the rest must equal a default-constructed
// Environment.
TEST(EnvironmentsFile, MissingOptionalMembersTakeTheirDefaults) {
  Persisted p = parse_ok(file_with(kId, minimal_record(kId)));
  ASSERT_EQ(p.size(), 1u);
  const Environment& e = p.begin()->second;
  Environment expected;
  expected.id = id_of(kId);
  expected.name = "n";
  expected.folders = {"/w"};
  expected.created_at = 1;
  expected.last_used_at = 2;
  EXPECT_EQ(e, expected);
  // These checks name the defaults outright. The comparison above would still pass if a default
  // changed in the type, since both sides would change together.
  EXPECT_FALSE(e.vault_keys.has_value());
  EXPECT_EQ(e.write_mode, WriteMode::direct);
  EXPECT_EQ(e.network_isolation, NetworkIsolation::shared);
}

TEST(EnvironmentsFile, OnlyTheTwoQuotesBackslashAndControlCharactersAreEscaped) {
  Environment e;
  e.id = id_of(kId);
  // The NUL is added as a single char because building a std::string from a literal stops at the
  // first NUL. The slash, DEL (0x7f) and the multi-byte characters are there to show that they
  // pass through unescaped.
  e.name = std::string("q\" b\\ s/ \b\t\n\f\r \x01\x1f\x7f é ✓ 😀 ") + '\0' + "end";
  e.folders = {"/home/ü/dir with space/"};
  Persisted p{{e.id, e}};
  std::string bytes = write_ok(p);
  EXPECT_NE(bytes.find(R"("name": "q\" b\\ s/ \b\t\n\f\r \u0001\u001f)"
                       "\x7f é ✓ 😀 "
                       R"(\u0000end",)"),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("\"/home/ü/dir with space/\""), std::string::npos);
  EXPECT_EQ(parse_ok(bytes), p);
}

// The file writer must refuse such texts rather than alter them, since a replaced byte would save
// a path that names a different folder.
TEST(EnvironmentsFile, TextsThatAreNotUtf8CannotBeWritten) {
  Environment e;
  e.id = id_of(kId);
  e.folders = {std::string("/w/\xff")};
  auto bytes = write_environments_file({{e.id, e}});
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), "path contains invalid UTF-8 characters");
  e.folders = {"/w"};
  // 0xC3 opens a two-byte sequence that never gets its second byte.
  e.disabled_folders = {std::string("/\xc3")};
  EXPECT_EQ(write_environments_file({{e.id, e}}).error(), "path contains invalid UTF-8 characters");
  e.disabled_folders.clear();
  e.blocked_hosts = {std::string("\xed\xa0\x80")};  // an encoded surrogate
  // Blocked hosts are plain strings, not paths, so just the refusal is checked and not its
  // wording.
  EXPECT_FALSE(write_environments_file({{e.id, e}}).ok());
  // Results for the page replace such bytes instead of failing.
  e.blocked_hosts.clear();
  e.folders = {std::string("/w/\xff")};
  // The single byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8. json_of is therefore lossy,
  // and its result must not be used to save the file.
  EXPECT_EQ(json_of(e)["folders"][0], "/w/\xEF\xBF\xBD");
}

// Reads the braced, urn:uuid: and unhyphenated spellings, with upper-case digits, under the member
// name "projects", which the reader accepts in place of "environments".
TEST(EnvironmentsFile, IdsInEveryAcceptedSpellingAreWrittenLowerCaseInOrder) {
  const std::string a = "00000000-0000-4000-8000-00000000000a";
  const std::string b = "ffffffff-0000-4000-8000-000000000000";
  // Chosen to catch signed byte comparison: the leading bytes 00, 7f and ff must sort in that
  // order, while as signed values ff would be -1 and come first.
  const std::string c = "7fffffff-0000-4000-8000-000000000000";
  std::string text = R"({"projects":{"{FFFFFFFF-0000-4000-8000-000000000000}":)" + minimal_record(b) +
                     R"(,"urn:uuid:00000000-0000-4000-8000-00000000000A":)" + minimal_record(a) +
                     R"(,"7FFFFFFF000040008000000000000000":)" + minimal_record(c) + "}}";
  Persisted p = parse_ok(text);
  ASSERT_EQ(p.size(), 3u);
  std::string written = write_ok(p);
  // The search includes the colon and opening brace, so it finds the map key and not the same id
  // inside the record.
  size_t pa = written.find("\"" + a + "\": {"), pb = written.find("\"" + b + "\": {"),
         pc = written.find("\"" + c + "\": {");
  ASSERT_NE(pa, std::string::npos);
  ASSERT_NE(pb, std::string::npos);
  ASSERT_NE(pc, std::string::npos);
  EXPECT_LT(pa, pc);
  EXPECT_LT(pc, pb);
  // The writer always names the member "environments".
  EXPECT_EQ(written.rfind("{\n  \"environments\": {\n", 0), 0u);
  EXPECT_EQ(written.find("projects"), std::string::npos);
  EXPECT_EQ(parse_ok(written), p);
}

// Both keys parse to the same id, so the map holds one entry and the second record wins as a
// whole. This differs from repeated members within a record, which are refused.
TEST(EnvironmentsFile, ALaterSpellingOfTheSameIdReplacesTheEarlier) {
  std::string first = minimal_record(kId, R"(,"frameworks":["first"])");
  std::string second = minimal_record(kId, R"(,"frameworks":["second"])");
  Persisted p = parse_ok(R"({"environments":{")" + std::string(kId) + "\":" + first +
                         R"(,"0F8FAD5BD9CB469FA16570867728950E":)" + second + "}}");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p.begin()->second.frameworks, std::vector<std::string>{"second"});
}

TEST(EnvironmentsFile, RefusedContent) {
  const std::string ok_key = kId;
  // Each row pairs a text with a fragment its error must contain. Several sit one step past a
  // limit: 4294967296 for u32, 18446744073709551616 for u64 and 9223372036854775808 for i64.
  // Numbers such as 1e3 and 2.0 are refused although their values are whole, because the spelling
  // makes them floating point. "environments" next to "projects" counts as a duplicate, as both
  // fill the same field. The urn:uuid: prefix is accepted in lower case alone.
  struct Row {
    std::string text;
    std::string error_part;
  } rows[] = {
      {"\xEF\xBB\xBF" + file_with(ok_key, minimal_record(kId)), "byte-order mark"},
      {" ", "parse error"},
      {file_with(ok_key, minimal_record(kId)) + " x", "parse error"},
      {"[]", "invalid type: sequence, expected struct Persisted"},
      {R"({"environments":{},"projects":{}})", "duplicate field `environments`"},
      {R"({"environments":{},"environments":{}})", "duplicate field `environments`"},
      {R"({"environments":[]})", "invalid type: sequence, expected a map"},
      {file_with("not-a-uuid", minimal_record(kId)), "UUID parsing failed: "},
      {file_with("URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", minimal_record(kId)), "UUID parsing failed: "},
      {file_with(ok_key, minimal_record("nope")), "UUID parsing failed: "},
      {file_with(ok_key, R"({"id":")" + ok_key + R"(","name":"n","folders":[],"state":"secured","created_at":1})"),
       "missing field `last_used_at`"},
      {file_with(ok_key, minimal_record(kId, R"(,"name":"again")")), "duplicate field `name`"},
      {file_with(ok_key, minimal_record(kId, R"(,"frozen":true,"frozen":false)")), "duplicate field `frozen`"},
      {file_with(ok_key, R"({"id":")" + ok_key + R"(","name":"n","folders":["/w"],"state":"Secured","created_at":1,"last_used_at":2})"),
       "unknown variant `Secured`, expected one of `secured`, `paused` or `closed`"},
      {file_with(ok_key, R"({"id":")" + ok_key + R"(","name":"n","folders":["/w"],"state":null,"created_at":1,"last_used_at":2})"),
       "invalid type: null, expected a string"},
      {file_with(ok_key, minimal_record(kId, R"(,"write_mode":"OVERLAY")")), "unknown variant `OVERLAY`"},
      {file_with(ok_key, minimal_record(kId, R"(,"active_write_mode":"Direct")")), "unknown variant `Direct`"},
      {file_with(ok_key, minimal_record(kId, R"(,"network_isolation":"none")")), "unknown variant `none`"},
      {file_with(ok_key, minimal_record(kId, R"(,"frozen":null)")), "invalid type: null, expected a boolean"},
      {file_with(ok_key, minimal_record(kId, R"(,"frozen":1)")), "invalid type: integer `1`, expected a boolean"},
      {file_with(ok_key, minimal_record(kId, R"(,"disabled_folders":null)")), "invalid type: null"},
      {file_with(ok_key, minimal_record(kId, R"(,"write_mode":null)")), "invalid type: null"},
      {file_with(ok_key, minimal_record(kId, R"(,"resource_limits":null)")), "invalid type: null"},
      {file_with(ok_key, minimal_record(kId, R"(,"blocked_hosts":["/a",1])")), "invalid type: integer `1`"},
      {file_with(ok_key, minimal_record(kId, R"(,"resource_limits":{"max_tasks":4294967296})")),
       "invalid value: integer `4294967296`, expected u32"},
      {file_with(ok_key, minimal_record(kId, R"(,"resource_limits":{"cpu_percent":-1})")),
       "invalid value: integer `-1`, expected u32"},
      {file_with(ok_key, minimal_record(kId, R"(,"resource_limits":{"memory_mb":18446744073709551616})")),
       "expected u64"},
      {file_with(ok_key, minimal_record(kId, R"(,"resource_limits":{"cpu_percent":12.5})")),
       "invalid type: floating point"},
      {file_with(ok_key, minimal_record(kId, R"(,"resource_limits":{"max_tasks":1e3})")),
       "invalid type: floating point"},
      {file_with(ok_key, minimal_record(kId, R"(,"resource_limits":{"max_tasks":1,"max_tasks":2})")),
       "duplicate field `max_tasks`"},
      {file_with(ok_key, R"({"id":")" + ok_key + R"(","name":"n","folders":["/w"],"state":"secured","created_at":1.0e9,"last_used_at":2})"),
       "invalid type: floating point"},
      {file_with(ok_key, R"({"id":")" + ok_key + R"(","name":"n","folders":["/w"],"state":"secured","created_at":1,"last_used_at":9223372036854775808})"),
       "expected i64"},
      {file_with(ok_key, R"({"id":")" + ok_key + R"(","name":"n","folders":["/w"],"state":"secured","created_at":1,"last_used_at":2.0})"),
       "invalid type: floating point"},
      {file_with(ok_key, minimal_record(kId, R"(,"name":"\ud800")")), "parse error"},
      {"{\"environments\":{\"" + ok_key + "\":" + minimal_record(kId, ",\"name\":\"\xff\"") + "}}", "parse error"},
  };
  for (const auto& row : rows) {
    auto parsed = parse_environments_file(row.text);
    // Must be fatal, because reading error() below needs a failed result.
    ASSERT_FALSE(parsed.ok()) << row.text;
    EXPECT_NE(parsed.error().find(row.error_part), std::string::npos) << row.text << "\n" << parsed.error();
    // The reader's message says where.
    EXPECT_NE(parsed.error().find(" line "), std::string::npos) << parsed.error();
  }
}

// Unknown members are skipped both in the record and inside resource_limits, whatever their shape.
// The two times are the lowest and highest 64-bit signed values.
TEST(EnvironmentsFile, UnknownMembersAreIgnoredAndExtremeNumbersKept) {
  Persisted p = parse_ok(file_with(
      kId, R"({"future":{"x":[1,2]},"id":")" + std::string(kId) +
               R"(","name":"n","folders":["/w"],"state":"closed","created_at":-9223372036854775808,)"
               R"("last_used_at":9223372036854775807,"resource_limits":{"cpu_percent":0,"memory_mb":0,"max_tasks":null,"extra":true}})"));
  ASSERT_EQ(p.size(), 1u);
  const Environment& e = p.begin()->second;
  EXPECT_EQ(e.created_at, INT64_MIN);
  EXPECT_EQ(e.last_used_at, INT64_MAX);
  // Zero is a set limit and stays distinct from null, which reads as unset.
  EXPECT_EQ(e.resource_limits, (ResourceLimits{0u, 0u, std::nullopt}));
  EXPECT_EQ(e.state, EnvironmentState::closed);
  // Writing drops the unknown members, yet reading the output again must give an equal map, with
  // the extreme numbers unchanged.
  EXPECT_EQ(parse_ok(write_ok(p)), p);
}

// A mismatch is neither refused nor corrected: the entry is filed under the key, and the record
// keeps its own id. Code that looks up by key cannot assume that the two agree.
TEST(EnvironmentsFile, RecordIdIsNotComparedWithItsKey) {
  const std::string other = "11111111-2222-4333-8444-555555555555";
  Persisted p = parse_ok(file_with(kId, minimal_record(other)));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p.begin()->first, id_of(kId));
  EXPECT_EQ(p.begin()->second.id, id_of(other));
}

TEST(EnvironmentsFile, EnabledFoldersComparesByComponents) {
  Environment e;
  // Traced against the disabled list: "/a/b" matches "/a//b/" and "/a/./d" matches "/a/d", because
  // repeated slashes, a trailing slash and "." do not count. "a/b" stays because it is relative,
  // and "/a/../b" stays because ".." is not resolved to "/b".
  e.folders = {"/a/b", "/a/c/", "a/b", "/a/./d", "/a/../b"};
  e.disabled_folders = {"/a//b/", "/a/d", "/b"};
  // The remaining folders come back in their original order and spelling, so "/a/c/" keeps its
  // slash.
  EXPECT_EQ(e.enabled_folders(), (std::vector<std::filesystem::path>{"/a/c/", "a/b", "/a/../b"}));
}

TEST(EnvironmentError, Messages) {
  EXPECT_EQ(error_text(EnvironmentError::io("/c/environments.json", "Permission denied")),
            "IO error on /c/environments.json: Permission denied");
  // An error message must be valid text even when the path is not, so the bad byte is shown as
  // U+FFFD.
  EXPECT_EQ(error_text(EnvironmentError::json(std::string("/c/\xff.json"), "bad")), "JSON error on /c/\uFFFD.json: bad");
  // The id is given in upper case without hyphens, and the message prints the lower-case,
  // hyphenated form.
  EXPECT_EQ(error_text(EnvironmentError::not_found(id_of("0F8FAD5BD9CB469FA16570867728950E"))),
            "project `0f8fad5b-d9cb-469f-a165-70867728950e` not found");
  EXPECT_EQ(error_text(EnvironmentError::no_folders()), "project must have at least one folder");
}

}  // namespace
}  // namespace holvik::environment
