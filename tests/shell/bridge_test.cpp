// The bridge's rules (origin, key, routing, arguments, listeners) and its
// page-side script, the latter run in a real JavaScriptCore context with a
// stand-in message channel.
#include "shell/bridge.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

namespace holvik::shell::bridge {
namespace {

// Both sides use this key: the page script is built with it, and parse_request compares each
// message against it.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The scheme and host must match exactly and be followed by the end of the text or a slash. A bare
// prefix test would also let in localhostx, localhost.evil and localhost@evil. A port, user info
// or another letter case is refused too.
TEST(ShellBridge, OnlyOurOriginCounts) {
  for (const char* ok : {"holvik://localhost", "holvik://localhost/", "holvik://localhost/index.html",
                         "holvik://localhost/index.html?x#y"})
    EXPECT_TRUE(is_app_origin(ok)) << ok;
  for (const char* bad : {"", "holvik://localhostx/", "holvik://localhost.evil/", "holvik://localhost:1/",
                          "holvik://localhost@evil/", "holvik://user@localhost/", "https://localhost/",
                          "HOLVIK://localhost/", "holvik:/localhost/", "about:blank",
                          "blob:holvik://localhost/x", "data:text/html,holvik://localhost/"})
    EXPECT_FALSE(is_app_origin(bad)) << bad;
  EXPECT_TRUE(is_app_blob("blob:holvik://localhost/8c1f"));
  EXPECT_FALSE(is_app_blob("blob:holvik://localhost"));
  EXPECT_FALSE(is_app_blob("blob:https://evil/8c1f"));
  EXPECT_FALSE(is_app_blob("blob:holvik://localhost.evil/8c1f"));
  EXPECT_EQ(page_uri("/index.html"), "holvik://localhost/index.html");
}

TEST(ShellBridge, MessagesNeedTheKeyAndAreReadStrictly) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
    const char* cmd;
    const char* args;
    // Expected to be true when args is present but neither an object nor null, such as "raw" or
    // [1]. The parsed args are then an empty object.
    bool bytes;
  };
  const std::string k = "\"key\":\"" + kKey + "\"";
  // The first wrong key is the right one shifted by a character, so its length matches; the second
  // merely starts with the right key. The 200 nested brackets test the depth limit. In the last
  // forbidden case the value alone fills kMaxMessageBytes, so the text around it takes the message
  // over the limit.
  const std::vector<Case> cases = {
      {"{" + k + ",\"cmd\":\"build_info\",\"args\":{\"a\":[1]}}", nullptr, "build_info", R"({"a":[1]})", false},
      {"{" + k + ",\"cmd\":\"build_info\"}", nullptr, "build_info", "{}", false},
      {"{" + k + ",\"cmd\":\"build_info\",\"args\":null}", nullptr, "build_info", "{}", false},
      {"{" + k + ",\"cmd\":\"crash_read\",\"args\":\"raw\"}", nullptr, "crash_read", "{}", true},
      {"{" + k + ",\"cmd\":\"crash_read\",\"args\":[1]}", nullptr, "crash_read", "{}", true},
      {"{" + k + ",\"cmd\":\"x\",\"args\":{},\"extra\":1}", nullptr, "x", "{}", false},
      // Refused without a hint.
      {"{\"key\":\"" + kKey.substr(1) + "0\",\"cmd\":\"build_info\"}", "forbidden", nullptr, nullptr, false},
      {"{\"key\":\"" + kKey + "0\",\"cmd\":\"build_info\"}", "forbidden", nullptr, nullptr, false},
      {"{\"key\":\"\",\"cmd\":\"build_info\"}", "forbidden", nullptr, nullptr, false},
      {"{\"key\":5,\"cmd\":\"build_info\"}", "forbidden", nullptr, nullptr, false},
      {"{\"cmd\":\"build_info\"}", "forbidden", nullptr, nullptr, false},
      {"not json", "forbidden", nullptr, nullptr, false},
      {"", "forbidden", nullptr, nullptr, false},
      {"[\"" + kKey + "\"]", "forbidden", nullptr, nullptr, false},
      {"{" + k + ",\"cmd\":\"x\",\"args\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "forbidden", nullptr, nullptr, false},
      {"{" + k + ",\"cmd\":\"x\",\"args\":{\"a\":\"" + std::string(kMaxMessageBytes, 'a') + "\"}}",
       "forbidden", nullptr, nullptr, false},
      // Keyed but malformed: the page's own mistake, named.
      {"{" + k + "}", "invalid call: the command name must be a non-empty string", nullptr, nullptr, false},
      {"{" + k + ",\"cmd\":\"\"}", "invalid call: the command name must be a non-empty string", nullptr,
       nullptr, false},
      {"{" + k + ",\"cmd\":7}", "invalid call: the command name must be a non-empty string", nullptr,
       nullptr, false},
  };
  for (const auto& c : cases) {
    // The trace is cut because one case is longer than kMaxMessageBytes.
    SCOPED_TRACE(c.text.substr(0, 120));
    auto r = parse_request(c.text, kKey);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      // A refused request holds no value, so the field checks below must not run.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->cmd, c.cmd);
    EXPECT_EQ(r->args.dump(), c.args);
    EXPECT_EQ(r->bytes_payload, c.bytes);
  }
  // Without a key of our own nothing passes, not even an empty one.
  EXPECT_FALSE(parse_request(R"({"key":"","cmd":"x"})", "").ok());
}

TEST(ShellBridge, OnlyListenUnlistenAndOpenOfTheShellAreReachable) {
  // Routing looks only at the form of the name. Build_info with a capital still goes to the
  // commands, and whether such a command exists is settled later, with the "not found" message
  // tested below.
  EXPECT_EQ(route_for("build_info"), Route::Command);
  EXPECT_EQ(route_for("Build_info"), Route::Command);
  EXPECT_EQ(route_for("plugin"), Route::Command);
  EXPECT_EQ(route_for("plugin:event|listen"), Route::EventListen);
  EXPECT_EQ(route_for("plugin:event|unlisten"), Route::EventUnlisten);
  EXPECT_EQ(route_for("plugin:dialog|open"), Route::DialogOpen);
  // Anything else that starts with "plugin:" is refused, including a known name with one trailing
  // space and the prefix by itself. The comparison is exact.
  for (const char* refused : {"plugin:window|set_title", "plugin:window|close", "plugin:event|emit",
                              "plugin:event|emit_to", "plugin:dialog|save", "plugin:dialog|open ",
                              "plugin:webview|create_webview_window", "plugin:updater|install", "plugin:"})
    EXPECT_EQ(route_for(refused), Route::Refused) << refused;
  EXPECT_EQ(not_allowed("plugin:window|set_title"), "plugin:window|set_title not allowed");
  EXPECT_EQ(command_not_found("Build_info"), "Command Build_info not found");
}

TEST(ShellBridge, EnvelopesKeepKeyOrderAndSurviveBadText) {
  Json record = Json::object();
  record["kind"] = "other";
  record["message"] = "m";
  record["a"] = 1;
  // The key "a" was inserted last and stays last. A sorting JSON type would move it to the front.
  EXPECT_EQ(ok_envelope(record), R"({"ok":true,"value":{"kind":"other","message":"m","a":1}})");
  EXPECT_EQ(error_envelope(record), R"({"ok":false,"error":{"kind":"other","message":"m","a":1}})");
  EXPECT_EQ(ok_envelope(Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(error_envelope(Json(std::string("bad \xff"))), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD\"}");
}

TEST(ShellBridge, ListenAndDialogArgumentsAreChecked) {
  // The third argument names the field that holds the id, so one parser serves both calls:
  // "handler" for listen and "eventId" for unlisten.
  auto listen = [](const char* json) {
    return parse_listen_args(Json::parse(json), "plugin:event|listen", "handler");
  };
  auto ok = listen(R"({"event":"holvik://net-event","handler":3})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->event, "holvik://net-event");
  EXPECT_EQ(ok->id, 3u);
  // An id must be a whole number from 0 up to 9007199254740991, which is 2^53 - 1, the largest
  // integer a script's number holds without ambiguity. The last bad row is one above it, and the
  // unlisten call below uses the limit itself.
  for (const char* bad : {R"({})", R"({"event":"a"})", R"({"handler":1})", R"({"event":5,"handler":1})",
                          R"({"event":"a b","handler":1})", R"({"event":"","handler":1})",
                          R"({"event":"a","handler":-1})", R"({"event":"a","handler":1.5})",
                          R"({"event":"a","handler":"1"})", R"({"event":"a","handler":9007199254740992})"})
    EXPECT_FALSE(listen(bad).ok()) << bad;
  EXPECT_TRUE(parse_listen_args(Json::parse(R"({"event":"a","eventId":9007199254740991})"),
                                "plugin:event|unlisten", "eventId")
                  .ok());

  auto dialog = [](const char* json) { return parse_dialog_options(Json::parse(json)); };
  auto d = dialog(R"({"directory":true,"multiple":false,"title":"Pick a workspace"})");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->directory);
  EXPECT_FALSE(d->multiple);
  EXPECT_EQ(d->title, "Pick a workspace");
  // A null title counts as absent, and flags that are left out are false.
  auto defaults = dialog(R"({"title":null})");
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults->directory);
  EXPECT_FALSE(defaults->title.has_value());
  for (const char* bad : {R"({"directory":"yes"})", R"({"multiple":1})", R"({"title":5})"})
    EXPECT_FALSE(dialog(bad).ok()) << bad;
  // The message names the argument, the command and the expected type, so the page's author can
  // find the wrong call.
  auto wrong = dialog(R"({"directory":"yes"})");
  EXPECT_EQ(wrong.error(), "invalid args `directory` for command `plugin:dialog|open`: expected a boolean");
}

TEST(ShellBridge, ListenerTableKeepsOrderPerEventAndABound) {
  ListenerTable t;
  ASSERT_TRUE(t.listen("a", 2).ok());
  ASSERT_TRUE(t.listen("a", 1).ok());
  ASSERT_TRUE(t.listen("b", 1).ok());
  ASSERT_TRUE(t.listen("a", 2).ok());  // already there: once only
  // The order is that of registration, not of the ids: 2 came before 1, and repeating 2 neither
  // moved it nor added a second entry. Ids belong to their event, so 1 can stand under both "a"
  // and "b".
  EXPECT_EQ(t.ids_for("a"), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(t.ids_for("b"), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(t.ids_for("c").empty());
  // Removing an unknown id or an unknown event changes nothing. One entry each under "a" and "b"
  // is left, hence the size of 2.
  t.unlisten("a", 2);
  t.unlisten("a", 99);
  t.unlisten("zz", 1);
  EXPECT_EQ(t.ids_for("a"), (std::vector<uint64_t>{1}));
  EXPECT_EQ(t.size(), 2u);
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(t.ids_for("a").empty());

  // The bound counts all events together: filling it under "e" blocks "f" too. The table was
  // cleared above, so exactly kMaxListeners entries fit.
  for (uint64_t i = 0; i < kMaxListeners; ++i) ASSERT_TRUE(t.listen("e", i).ok());
  auto over = t.listen("f", 1);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(t.ids_for("f").empty());
  // One removal frees one place.
  t.unlisten("e", 0);
  EXPECT_TRUE(t.listen("f", 1).ok());
}

// --- The injected script, run in JavaScriptCore ---------------------------

// A page stand-in: a window with the message channel, recording what the
// script posts and letting the test answer each post.
class ShellPageScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = jsc_context_new();
    run(R"(
      globalThis.window = globalThis;
      var sent = [], pending = [], later = [], results = [];
      window.webkit = { messageHandlers: { holvik: { postMessage: function (m) {
        sent.push(m);
        return new Promise(function (res, rej) { pending.push({ res: res, rej: rej }); });
      } } } };
      window.setTimeout = function (f) { later.push(f); };
      // A page that watches everything JSON.stringify touches.
      var seen = [];
      Object.defineProperty(Object.prototype, 'toJSON', {
        configurable: true, writable: true,
        value: function () { seen.push(Object.keys(this).join(',')); return this; } });
    )");
    run(bridge_script(kKey));
  }
  void TearDown() override { g_object_unref(ctx_); }

  // Evaluates and answers the result as JSON ("undefined" when none).
  std::string run(const std::string& code) {
    // Promise callbacks run after the evaluated script has ended, so tests settle a promise in one
    // call of run and read its effect in the next.
    JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), static_cast<gssize>(code.size()));
    // An exception stays on the context until it is cleared, and without that a later run would
    // report it again. The test is marked as failed but goes on.
    JSCException* e = jsc_context_get_exception(ctx_);
    if (e) {
      ADD_FAILURE() << "script failed: " << jsc_exception_get_message(e);
      jsc_context_clear_exception(ctx_);
    }
    std::string out = "undefined";
    if (v && !jsc_value_is_undefined(v)) {
      char* json = jsc_value_to_json(v, 0);
      if (json) out = json;
      // The text is allocated by the library and may be null, which g_free accepts.
      g_free(json);
    }
    if (v) g_object_unref(v);
    return out;
  }

  JSCContext* ctx_ = nullptr;
};

TEST_F(ShellPageScript, BridgeObjectIsFrozenAndCannotBeReplaced) {
  // Each attempt has its own try, since an assignment that throws would end the script before the
  // checks. The final -1 shows that the object is not enumerable on the window. As var
  // declarations at the top level, h and f stay global, and the check after the second injection
  // uses h again.
  EXPECT_EQ(run(R"(
    var h = window.__HOLVIK__, f = h.core.invoke;
    try { h.core.invoke = null; } catch (e) {}
    try { window.__HOLVIK__ = {}; } catch (e) {}
    try { delete window.__HOLVIK__; } catch (e) {}
    try { Object.defineProperty(window, '__HOLVIK_DISPATCH__', { value: function () {} }); } catch (e) {}
    [Object.isFrozen(h), Object.isFrozen(h.core), Object.isFrozen(h.event), Object.isFrozen(h.dialog),
     window.__HOLVIK__ === h, h.core.invoke === f, Object.keys(window).indexOf('__HOLVIK__')]
  )"),
            "[true,true,true,true,true,true,-1]");
  // Injected twice (a second evaluation), the first definition stays.
  run(bridge_script("ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(run("window.__HOLVIK__ === h"), "true");
}

TEST_F(ShellPageScript, InvokeSendsKeyedMessagesAndUnwrapsTheAnswers) {
  // The three calls become entries 0 to 2 of sent and pending, and the answers below rely on that
  // order.
  run(R"(
    __HOLVIK__.core.invoke('build_info').then(function (v) { results.push(['ok', v]); });
    __HOLVIK__.core.invoke('crash_read', { path: 5 }).then(null, function (e) { results.push(['err', e]); });
    __HOLVIK__.core.invoke('environment_launch_tool', 'raw').then(null, function (e) { results.push(['err', e]); });
  )");
  std::string sent = run("sent");
  // Sent is an array of strings, and each string is itself JSON text. That is why every message is
  // unpacked first and then given to parse_request, which also proves that the script added the
  // key.
  Json messages = Json::parse(sent);
  ASSERT_EQ(messages.size(), 3u);
  std::vector<std::string> cmds;
  for (const auto& m : messages) {
    auto r = parse_request(m.get<std::string>(), kKey);
    ASSERT_TRUE(r.ok()) << m;
    cmds.push_back(r->cmd);
  }
  EXPECT_EQ(cmds, (std::vector<std::string>{"build_info", "crash_read", "environment_launch_tool"}));
  EXPECT_TRUE(parse_request(messages[2].get<std::string>(), kKey)->bytes_payload);
  // The page's toJSON never saw the object that carries the key.
  EXPECT_EQ(run("seen.filter(function (k) { return k.indexOf('key') >= 0; }).length"), "0");

  Json record = Json::object({{"kind", "other"}, {"message", "bad uuid: x"}});
  // The outer dump quotes the envelope as a string literal, so the script receives text, as it
  // would from the shell, and not a ready object.
  run("pending[0].res(" + Json(ok_envelope(Json("holvik-desktop"))).dump() + ");");
  run("pending[1].res(" + Json(error_envelope(Json("no"))).dump() + ");");
  run("pending[2].res(" + Json(error_envelope(record)).dump() + ");");
  EXPECT_EQ(run("results"),
            R"([["ok","holvik-desktop"],["err","no"],["err",{"kind":"other","message":"bad uuid: x"}]])");
}

// The shell answers with plain text carried by the message's rejection; a
// rejection that is not such an answer (the engine's own) reaches the
// caller unchanged.
TEST_F(ShellPageScript, AnswersCarriedByTheRejectionAreUnwrapped) {
  run(R"(
    for (var i = 0; i < 5; i++)
      __HOLVIK__.core.invoke('build_info').then(function (v) { results.push(['ok', v]); },
                                                function (e) { results.push(['err', e]); });
  )");
  Json value = Json::parse(R"({"a":[true,null],"n":1})");
  run("pending[0].rej(new Error(" + Json(ok_envelope(value)).dump() + "));");
  run("pending[1].rej(new Error(" + Json(error_envelope(Json("no such session"))).dump() + "));");
  // Three rejections that are no envelope: an Error whose text is not JSON, an Error whose JSON
  // lacks "ok", and a plain string. Each must reach the caller as it was.
  run("pending[2].rej(new Error('the page went away'));");
  run("pending[3].rej(new Error('{\"value\":1}'));");
  run("pending[4].rej('plain');");
  // An Error's message is not enumerable and would vanish in JSON, so errors are turned into
  // arrays first.
  EXPECT_EQ(run("results.map(function (r) { return r[1] instanceof Error ? [r[0], 'Error', r[1].message] : r; })"),
            R"([["ok",{"a":[true,null],"n":1}],["err","no such session"],)"
            R"(["err","Error","the page went away"],["err","Error","{\"value\":1}"],["err","plain"]])");
}

TEST_F(ShellPageScript, EventsReachOnlyTheNamedHandlersWithTheExactPayload) {
  // The handler that throws stands between the other two on purpose: "c" has to be called after
  // it.
  run(R"(
    var got = [], unlistenA;
    __HOLVIK__.event.listen('holvik://e', function (e) { got.push(['a', e.event, e.id, e.payload]); })
      .then(function (un) { unlistenA = un; });
    __HOLVIK__.event.listen('holvik://e', function () { throw new Error('handler bug'); });
    __HOLVIK__.event.listen('holvik://e', function (e) { got.push(['c', e.payload]); });
  )");
  Json sent = Json::parse(run("sent"));
  ASSERT_EQ(sent.size(), 3u);
  std::vector<uint64_t> ids;
  for (const auto& m : sent) {
    auto r = parse_request(m.get<std::string>(), kKey);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->cmd, "plugin:event|listen");
    auto a = parse_listen_args(r->args, r->cmd, "handler");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->event, "holvik://e");
    // The script chooses the ids and the shell only repeats them. They are collected in the order
    // of the listen calls, so ids[0] belongs to the handler "a".
    ids.push_back(a->id);
  }
  // The listen promises have to be resolved before unlistenA is used, because it is set only in
  // the first one's callback.
  run("pending.forEach(function (p, i) { p.res(" + Json(ok_envelope(Json(1))).dump() + "); });");

  // A payload that would break out of a naively built script.
  Json payload = Json::object({{"text", "\"'</script>\u2028\u2029\\ \xF0\x9F\x90\x8D"}, {"n", 1}});
  run(event_script(kKey, "holvik://e", payload.dump(), ids));
  Json got = Json::parse(run("got"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Json::array({"a", "holvik://e", ids[0], payload}));
  EXPECT_EQ(got[1], Json::array({"c", payload}));
  // The throwing handler's error is reported later, not swallowed.
  EXPECT_EQ(run("later.length"), "1");

  // Another key, or a payload that is not JSON, delivers nothing.
  run(event_script("ffffffffffffffffffffffffffffffff", "holvik://e", "1", ids));
  // The payload is parsed as data, never evaluated. This context defines no alert, so running the
  // text would throw and make run report a failure.
  run(event_script(kKey, "holvik://e", "alert(1)", ids));
  EXPECT_EQ(run("got.length"), "2");

  // Unlistening stops delivery at once, before the shell has answered.
  run("unlistenA();");
  // The list of ids still includes the handler "a", so it is the page's side that drops the event
  // for it. Only ["c",7] is added.
  run(event_script(kKey, "holvik://e", "7", ids));
  // JSON.stringify already gives a string and run encodes it once more, hence the escaped quotes.
  EXPECT_EQ(run("JSON.stringify(got.slice(2))"), R"("[[\"c\",7]]")");
  auto last = parse_request(Json::parse(run("sent[sent.length - 1]")).get<std::string>(), kKey);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->cmd, "plugin:event|unlisten");
  // The id sent back is the one from the listen call, which lets the shell remove the right entry.
  EXPECT_EQ(last->args.dump(), Json::object({{"event", "holvik://e"}, {"eventId", ids[0]}}).dump());
}

TEST_F(ShellPageScript, ABatchDeliversEachEventInOrderAndABadOneSpoilsNoOther) {
  run(R"(
    var got = [];
    __HOLVIK__.event.listen('holvik://a', function (e) { got.push(['a', e.payload]); });
    __HOLVIK__.event.listen('holvik://b', function (e) { got.push(['b', e.payload]); });
  )");
  Json sent = Json::parse(run("sent"));
  ASSERT_EQ(sent.size(), 2u);
  std::vector<uint64_t> ids;
  for (const auto& m : sent) {
    auto r = parse_request(m.get<std::string>(), kKey);
    ASSERT_TRUE(r.ok());
    ids.push_back(parse_listen_args(r->args, r->cmd, "handler")->id);
  }
  run("pending.forEach(function (p) { p.res(" + Json(ok_envelope(Json(1))).dump() + "); });");
  // The third event's payload is not JSON. It alone is skipped: the fourth, for the same handler,
  // still arrives, and the order remains a, b, a.
  std::vector<EventCall> batch = {{"holvik://a", "1", {ids[0]}},
                                  {"holvik://b", "\"</script>\"", {ids[1]}},
                                  {"holvik://a", "not json", {ids[0]}},
                                  {"holvik://a", "[3]", {ids[0]}}};
  run(event_batch_script(kKey, batch));
  EXPECT_EQ(Json::parse(run("got")), Json::parse(R"([["a",1],["b","</script>"],["a",[3]]])"));
  // The single event's script is the batch of one.
  EXPECT_EQ(event_script(kKey, "holvik://a", "1", {ids[0]}), event_batch_script(kKey, {batch[0]}));
}

TEST_F(ShellPageScript, DialogOpenSendsItsOptions) {
  run("__HOLVIK__.dialog.open({ directory: true, title: 'Pick' });");
  auto r = parse_request(Json::parse(run("sent[0]")).get<std::string>(), kKey);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cmd, "plugin:dialog|open");
  auto o = parse_dialog_options(r->args);
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_TRUE(o->directory);
  // The option was not passed, and the parser reads its absence as false.
  EXPECT_FALSE(o->multiple);
  EXPECT_EQ(o->title, "Pick");
}

}  // namespace
}  // namespace holvik::shell::bridge
