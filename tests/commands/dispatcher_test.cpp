/*
 * Checks the path of a command call from its name to its answer. The first tests send whole calls
 * through invoke_handler and look at three things: whether the name was taken, when the responder
 * settled, and which events the host received. The table test then checks the rows that name
 * lookup relies on. The decoding tests skip the dispatcher and build Call objects directly,
 * because the argument readers report failure by throwing CallError, whose value is the text the
 * caller would see.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include "commands/call.hpp"
#include "commands/table.hpp"
#include "support/recording_host.hpp"

namespace holvik::commands {
namespace {

using testing::RecordingHost;
using testing::RecordingResponder;

// The host is kept beside the handle so that tests can read the events it recorded.
struct Fixture : ::testing::Test {
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  shell::AppHandle app{host};

  // Dispatches one call and returns its responder without waiting, so a test can tell an answer
  // given before the return from one given later by a task. The handled flag is written only when
  // the caller passes a pointer for it.
  std::shared_ptr<RecordingResponder> call(const std::string& name, Json args, bool* handled = nullptr) {
    auto responder = std::make_shared<RecordingResponder>();
    Invocation inv{name, std::move(args), false, app, responder};
    bool h = invoke_handler(inv);
    if (handled) *handled = h;
    return responder;
  }
};

// Names match exactly: a different case, a trailing space or a longer name must not reach a
// command. Such a call is left unanswered, so the caller has to produce the not-found text itself.
TEST_F(Fixture, UnknownNamesAreNotTaken) {
  for (const char* name : {"Build_info", "build_info ", "nope", "", "environment_list_x"}) {
    // Starts as true so that the false expected below can only come from the dispatcher.
    bool handled = true;
    auto r = call(name, Json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(r->settled()) << name;
  }
  EXPECT_EQ(command_not_found("Build_info"), "Command Build_info not found");
}

TEST_F(Fixture, SyncCommandAnswersBeforeReturningAndIgnoresExtraKeys) {
  auto r = call("holvik_core_probe", Json{{"unused", 1}, {"other", nullptr}});
  // There is no wait here on purpose: a synchronous command must have settled by the time
  // invoke_handler returns.
  ASSERT_TRUE(r->settled());
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->value(), "holvik-core linked (0.0.3-alpha at ../holvik-source/core)");
  auto b = call("build_info", Json::object());
  ASSERT_TRUE(b->ok());
  // Finding the prefix at position 0 means the text starts with it. The version that follows
  // depends on the installed WebKitGTK, so it is not compared.
  EXPECT_EQ(b->value().get<std::string>().rfind("holvik-desktop 0.0.3-alpha — WebKitGTK ", 0), 0u);
}

TEST_F(Fixture, AsyncCommandRejectsBadArgumentFromItsTask) {
  auto r = call("automation_emit_burst", Json{{"count", -1}});
  // The arguments are decoded in the command's task, so even a decoding error has to be waited
  // for.
  ASSERT_TRUE(r->wait());
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->value(),
            "invalid args `count` for command `automation_emit_burst`: invalid value: integer `-1`, "
            "expected u32");
}

TEST_F(Fixture, EventsFromAWorkerArriveInOrder) {
  auto r = call("automation_emit_burst", Json{{"count", 200}, {"event", "holvik://test-burst"}});
  ASSERT_TRUE(r->wait());
  ASSERT_TRUE(r->ok());
  // The answer alone does not show that the events were delivered, so the host is drained until
  // all 200 are recorded.
  ASSERT_TRUE(host->drain_until([&] { return host->events().size() == 200; }));
  auto events = host->events();
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "holvik://test-burst");
    // Each payload is the event's index as text, from 0 to 199, so a swapped, lost or repeated
    // event shows up at its position.
    EXPECT_EQ(events[i].payload, std::to_string(i));
  }
}

TEST(CommandTable, NamesAreUniqueAndEachRowHasOneBody) {
  auto table = command_table();
  for (size_t i = 0; i < table.size(); ++i) {
    // The two null tests must differ, so a row with both bodies fails, and so does a row with
    // none.
    EXPECT_NE(table[i].sync == nullptr, table[i].async == nullptr) << table[i].name;
    // Addresses are compared, not contents: lookup must return the very row that command_table
    // exposes. A second row of the same name would also fail here, as lookup can return only one
    // of them.
    EXPECT_EQ(find_command(table[i].name), &table[i]);
    for (size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].name, table[j].name);
  }
}

// Decoding: each row is one argument object and the expected text (empty
// when the value is accepted).
struct DecodeCase {
  const char* what;
  Json args;
  std::string expected_error;
};

// Runs each reader on one argument object and compares the error text. A required reader refuses a
// missing key or null, while an optional one takes both as no value. The u32 limit is tried on
// both sides: 4294967295 passes and 4294967296 is refused. A list with a wrong element reports the
// element, not the list.
TEST(CallDecoding, ArgumentKindsTable) {
  auto host = std::make_shared<RecordingHost>();
  shell::AppHandle app(host);
  const std::string pre = "invalid args `k` for command `cmd`: ";
  auto text = [](Call& c) { (void)c.text("k"); };
  auto flag = [](Call& c) { (void)c.flag("k"); };
  auto list = [](Call& c) { (void)c.texts("k"); };
  auto u32 = [](Call& c) { (void)c.opt_u32("k"); };
  auto u64 = [](Call& c) { (void)c.opt_u64("k"); };
  auto opt_text = [](Call& c) { (void)c.opt_text("k"); };
  auto opt_list = [](Call& c) { (void)c.opt_texts("k"); };
  struct Row {
    std::function<void(Call&)> read;
    Json args;
    std::string error;
  };
  std::vector<Row> rows = {
      {text, Json::object(), pre + "command cmd missing required key k"},
      {text, Json{{"k", nullptr}}, pre + "invalid type: null, expected a string"},
      {text, Json{{"k", 5}}, pre + "invalid type: integer `5`, expected a string"},
      {text, Json{{"k", ""}}, ""},
      {flag, Json{{"k", "true"}}, pre + "invalid type: string \"true\", expected a boolean"},
      {flag, Json{{"k", false}}, ""},
      {list, Json{{"k", Json::array()}}, ""},
      {list, Json{{"k", "a"}}, pre + "invalid type: string \"a\", expected a sequence"},
      {list, Json{{"k", Json{"a", 1}}}, pre + "invalid type: integer `1`, expected a string"},
      {u32, Json::object(), ""},
      {u32, Json{{"k", nullptr}}, ""},
      {u32, Json{{"k", 0}}, ""},
      {u32, Json{{"k", 4294967295u}}, ""},
      {u32, Json{{"k", 4294967296u}}, pre + "invalid value: integer `4294967296`, expected u32"},
      {u32, Json{{"k", -1}}, pre + "invalid value: integer `-1`, expected u32"},
      {u32, Json{{"k", 12.5}}, pre + "invalid type: floating point `12.5`, expected u32"},
      {u64, Json{{"k", 18446744073709551615ull}}, ""},
      {u64, Json{{"k", -1}}, pre + "invalid value: integer `-1`, expected u64"},
      {opt_text, Json{{"k", nullptr}}, ""},
      {opt_text, Json{{"k", true}}, pre + "invalid type: boolean `true`, expected a string"},
      {opt_list, Json{{"k", nullptr}}, ""},
      {opt_list, Json{{"k", Json{{"a", 1}}}}, pre + "invalid type: map, expected a sequence"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    Call c("cmd", rows[i].args, false, app);
    // Stays empty when the reader does not throw, which matches the empty text of the rows that
    // expect success.
    std::string got;
    try {
      rows[i].read(c);
    } catch (const CallError& e) {
      got = e.value.get<std::string>();
    }
    EXPECT_EQ(got, rows[i].error) << "row " << i << " " << rows[i].args.dump();
  }
}

TEST(CallDecoding, BytesPayloadAndMissingState) {
  auto host = std::make_shared<RecordingHost>();
  shell::AppHandle app(host);
  // The third argument marks a bytes payload. Such a call has no keys to read, so the reader must
  // refuse it with a message of its own even though the value here is a string.
  Call bytes("cmd", Json("raw"), true, app);
  try {
    (void)bytes.text("path");
    FAIL();
  } catch (const CallError& e) {
    EXPECT_EQ(e.value, "invalid args `path` for command `cmd`: command cmd expected a value for key "
                       "path but the IPC call used a bytes payload");
  }
  Call c("cmd", Json::object(), false, app);
  try {
    (void)c.state<int>("app");
    // Reached only if nothing was thrown; FAIL also leaves the test, so the checks in the handler
    // cannot be skipped unnoticed.
    FAIL();
  } catch (const CallError& e) {
    // No state was registered on this handle. The message must name both the argument and the
    // command; the rest of its wording is left open.
    EXPECT_NE(e.value.get<std::string>().find("`app`"), std::string::npos);
    EXPECT_NE(e.value.get<std::string>().find("`cmd`"), std::string::npos);
  }
}

// Hyphenated, plain, braced and URN forms of one id must parse to the same value, which prints in
// lower case with hyphens. Upper-case digits are accepted too.
TEST(CallDecoding, IdsAcceptTheFourSpellings) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string spelling :
       {canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
        std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + canonical + "}",
        "urn:uuid:" + canonical}) {
    EXPECT_EQ(parse_id(spelling).hyphenated(), canonical) << spelling;
  }
  // In turn: an upper-case URN prefix, too few digits, a final z that is not a hex digit, and
  // misplaced hyphens. That last text has the right length of 36, so a check of length alone would
  // let it through.
  for (std::string bad : {std::string("URN:UUID:") + canonical, std::string("67e55044"),
                          std::string("67e55044-10b1-426f-9247-bb680e5fe0cz"),
                          std::string("67e5504410b1-426f-9247-bb680e5fe0c8-"), std::string("")}) {
    try {
      (void)parse_id(bad);
      // Records the failure without leaving the loop, so the remaining spellings are still tried.
      ADD_FAILURE() << bad;
    } catch (const CallError& e) {
      EXPECT_EQ(e.value.get<std::string>().rfind("bad uuid: ", 0), 0u) << bad;
    }
  }
}

}  // namespace
}  // namespace holvik::commands
