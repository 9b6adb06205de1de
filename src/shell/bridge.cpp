/*
 * Turns page messages into checked requests, and native events into scripts for the page to run.
 * parse_request settles size, depth and key before it looks at the command, route_for sorts the
 * command name, and the two argument readers check what the event and dialog routes need. Answers
 * travel as envelopes that the injected script unwraps into a resolved or rejected promise. For
 * events, ListenerTable supplies the handler ids, and the event scripts hand them to the page's
 * dispatcher, which looks its functions up by id. parse_request, bridge_script and the event
 * scripts must all be given the same key, or calls are refused and events dropped.
 */
#include "shell/bridge.hpp"

#include <algorithm>

#include "util/format.hpp"

namespace holvik::shell::bridge {
namespace {

// Largest integer a page script holds exactly.
constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;
// Both limits count bytes, not characters, and a text of exactly the limit still passes.
constexpr size_t kMaxEventName = 256;
constexpr size_t kMaxTitle = 4096;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Compares without an early exit, so timing says nothing about the key.
bool same_key(std::string_view a, std::string_view b) {
  // The lengths must match before the loop, which indexes b by the size of a. After it, diff holds
  // every bit that differed in some pair, so zero means equal.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Indent -1 gives compact output on one line. The replace handler turns invalid UTF-8 into U+FFFD
// where the default handler would throw.
std::string dump(const Json& v, bool ascii = false) {
  return v.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

// A JSON string literal of only ASCII characters: also a valid JavaScript
// string literal, whatever the text holds.
std::string js_string(std::string_view text) { return dump(Json(std::string(text)), true); }

}  // namespace

bool is_app_origin(std::string_view uri) {
  if (!starts_with(uri, kOrigin)) return false;
  // The prefix alone is not enough: a ':' or '.' right after it would name a port or a longer
  // host. Only the end of the text or a '/' keeps it on this origin.
  return uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/';
}

bool is_app_blob(std::string_view uri) {
  // The 5 is the length of "blob:". The size test rejects a bare "blob:" plus origin, so with the
  // origin rule at least a '/' must follow.
  return starts_with(uri, "blob:") && is_app_origin(uri.substr(5)) && uri.size() > 5 + kOrigin.size();
}

std::string page_uri(std::string_view key) { return std::string(kOrigin) + std::string(key); }

// An empty key is refused outright, since otherwise a message carrying an empty "key" would match
// it.
util::Result<Request> parse_request(std::string_view text, std::string_view key) {
  if (text.size() > kMaxMessageBytes || key.empty()) return util::err(std::string(kForbidden));
  bool too_deep = false;
  Json message = Json::parse(
      text.begin(), text.end(),
      [&](int depth, Json::parse_event_t event, Json&) {
        // The outermost value reports depth 0, so an object or array opening at depth 128 is
        // accepted and one at depth 129 is not. Scalars are not checked because they add no
        // nesting.
        if (depth > kMaxDepth &&
            (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start))
          too_deep = true;
        // Returning false only makes the parser drop the value and read on; it does not make the
        // parse fail. The too_deep flag is what turns this into a refusal afterwards.
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  if (too_deep || message.is_discarded() || !message.is_object())
    return util::err(std::string(kForbidden));
  auto k = message.find("key");
  // The key is settled before "cmd" is looked at, so a caller without it gets the same single word
  // whether or not its command was well formed.
  if (k == message.end() || !k->is_string() || !same_key(k->get_ref<const std::string&>(), key))
    return util::err(std::string(kForbidden));

  auto c = message.find("cmd");
  if (c == message.end() || !c->is_string() || c->get_ref<const std::string&>().empty())
    return util::err(std::string("invalid call: the command name must be a non-empty string"));
  Request req;
  req.cmd = c->get<std::string>();
  auto a = message.find("args");
  if (a == message.end() || a->is_null()) {
    req.args = Json::object();
  } else if (a->is_object()) {
    req.args = std::move(*a);
  } else {
    // An array, string, number or boolean lands here. Its content is dropped and only the flag
    // tells the caller, so args is an object on every successful return.
    req.args = Json::object();
    req.bytes_payload = true;
  }
  return req;
}

// Plugin names must match in full, so "plugin:event|listen2" is refused, not treated as a listen.
// A name without the prefix goes to the dispatcher, whether or not such a command exists.
Route route_for(std::string_view cmd) {
  if (!starts_with(cmd, "plugin:")) return Route::Command;
  if (cmd == "plugin:event|listen") return Route::EventListen;
  if (cmd == "plugin:event|unlisten") return Route::EventUnlisten;
  if (cmd == "plugin:dialog|open") return Route::DialogOpen;
  return Route::Refused;
}

std::string not_allowed(std::string_view cmd) { return util::format("{} not allowed", cmd); }

std::string command_not_found(std::string_view name) {
  return util::format("Command {} not found", name);
}

std::string ok_envelope(const Json& value) {
  Json envelope = Json::object();
  envelope["ok"] = true;
  envelope["value"] = value;
  return dump(envelope);
}

// The error may be any JSON value, not just text: the page script throws it unchanged, so it
// becomes the rejection reason of the page's promise.
std::string error_envelope(const Json& error) {
  Json envelope = Json::object();
  envelope["ok"] = false;
  envelope["error"] = error;
  return dump(envelope);
}

util::Result<ListenArgs> parse_listen_args(const Json& args, std::string_view cmd,
                                           std::string_view id_key) {
  auto bad = [&](std::string_view key, std::string_view what) {
    return util::err(util::format("invalid args `{}` for command `{}`: {}", key, cmd, what));
  };
  auto e = args.find("event");
  if (e == args.end()) return bad("event", "missing required key event");
  if (!e->is_string()) return bad("event", "expected a string");
  const auto& name = e->get_ref<const std::string&>();
  if (name.size() > kMaxEventName || !AppHandle::valid_event_name(name))
    return bad("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  auto i = args.find(std::string(id_key));
  if (i == args.end()) return bad(id_key, util::format("missing required key {}", id_key));
  uint64_t id = 0;
  // Integers parsed from text without a minus sign arrive as unsigned; the signed branch takes
  // values that were built in code from a signed type. A number written as 1.0 is a float and is
  // refused.
  if (i->is_number_unsigned()) {
    id = i->get<uint64_t>();
  } else if (i->is_number_integer() && i->get<int64_t>() >= 0) {
    id = static_cast<uint64_t>(i->get<int64_t>());
  } else {
    return bad(id_key, "expected a non-negative integer");
  }
  // Above 2^53 - 1 different integers can round to the same page number: 9007199254740993 reads as
  // 9007199254740992. Such an id could reach the wrong handler, so it is refused.
  if (id > kMaxSafeInteger) return bad(id_key, "expected a non-negative integer");
  return ListenArgs{name, id};
}

// Absent and null both keep the default, which matters because the page script sends null for a
// missing title. Other keys are ignored, so default_path stays unset whatever the page sends.
util::Result<DialogOptions> parse_dialog_options(const Json& args) {
  auto bad = [](std::string_view key, std::string_view what) {
    return util::err(
        util::format("invalid args `{}` for command `plugin:dialog|open`: {}", key, what));
  };
  DialogOptions o;
  for (auto [key, field] : {std::pair{"directory", &o.directory}, std::pair{"multiple", &o.multiple}}) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) continue;
    if (!it->is_boolean()) return bad(key, "expected a boolean");
    *field = it->get<bool>();
  }
  auto t = args.find("title");
  if (t != args.end() && !t->is_null()) {
    if (!t->is_string()) return bad("title", "expected a string");
    if (t->get_ref<const std::string&>().size() > kMaxTitle) return bad("title", "too long");
    o.title = t->get<std::string>();
  }
  return o;
}

// Keeps two rules: count_ equals the number of ids over all events, and no event is stored with an
// empty list. Registering an id twice for one event succeeds without counting again, even when the
// table is full.
util::Status ListenerTable::listen(const std::string& event, uint64_t id) {
  auto& ids = by_event_[event];
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return {};
  if (count_ >= kMaxListeners) {
    // The lookup above created an entry if the event was new. Without this removal, refused calls
    // with fresh names would grow the map past the limit.
    if (ids.empty()) by_event_.erase(event);
    return util::err(util::format("too many event listeners (at most {})", kMaxListeners));
  }
  ids.push_back(id);
  ++count_;
  return {};
}

void ListenerTable::unlisten(const std::string& event, uint64_t id) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return;
  auto& ids = it->second;
  auto pos = std::find(ids.begin(), ids.end(), id);
  if (pos == ids.end()) return;
  ids.erase(pos);
  --count_;
  // Must come last, as ids refers to the vector inside this entry.
  if (ids.empty()) by_event_.erase(it);
}

// Returns a copy, so later listen or unlisten calls do not disturb a delivery already being built.
std::vector<uint64_t> ListenerTable::ids_for(const std::string& event) const {
  auto it = by_event_.find(event);
  return it == by_event_.end() ? std::vector<uint64_t>{} : it->second;
}

void ListenerTable::clear() {
  by_event_.clear();
  count_ = 0;
}

namespace {
// Appends one call such as d("k","saved","{\"n\":1}",[3,7]); to the script. The payload is JSON
// text wrapped again as a string literal, which is why the dispatcher parses it. The key comes
// already quoted, so a batch escapes it just once.
void append_dispatch(std::string& out, const std::string& key_literal, std::string_view name,
                     std::string_view payload_json, const std::vector<uint64_t>& ids) {
  out += "d(";
  out += key_literal;
  out += ',';
  out += js_string(name);
  out += ',';
  out += js_string(payload_json);
  out += ",[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += "]);";
}

// The function wrapper keeps d out of the page's globals, and the typeof test makes the script do
// nothing in a document where the bridge was not installed.
constexpr std::string_view kDispatchHead = "(function(){var d=window.__HOLVIK_DISPATCH__;if(typeof d==='function'){";
constexpr std::string_view kDispatchTail = "}})();";
}  // namespace

std::string event_script(std::string_view key, std::string_view name,
                         std::string_view payload_json, const std::vector<uint64_t>& ids) {
  std::string out(kDispatchHead);
  append_dispatch(out, js_string(key), name, payload_json, ids);
  out += kDispatchTail;
  return out;
}

std::string event_batch_script(std::string_view key, const std::vector<EventCall>& events) {
  std::string key_literal = js_string(key);
  std::string out(kDispatchHead);
  // One wrapper serves all the calls, and an empty batch yields a script that does nothing. The
  // dispatcher catches what a handler throws and rethrows it from a timer, so one failing handler
  // does not stop the later events.
  for (const EventCall& e : events) append_dispatch(out, key_literal, e.name, e.payload_json, e.ids);
  out += kDispatchTail;
  return out;
}

// The page-side half of the bridge. It runs before any script of the page,
// so it captures the built-ins it relies on before the page could replace
// them, and it never hands the key to page code: the message text is put
// together here, not by a JSON.stringify that a page's toJSON could watch.
std::string bridge_script(std::string_view key) {
  // In the script, listen stores the handler before it posts the call, so an event that arrives
  // ahead of the answer still finds it; a failed call removes it again. unlisten drops the handler
  // first, so events already on their way are skipped. Omitted arguments are sent as {}, and a
  // value that stringify turns into undefined, such as a function, is sent as null, which
  // parse_request reads as an empty object.
  static constexpr std::string_view kTemplate = R"JS((function () {
  "use strict";
  var KEY = @KEY@;
  var w = window;
  var channel = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.@CHANNEL@;
  if (!channel || Object.prototype.hasOwnProperty.call(w, "__HOLVIK__")) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify, parse = JSON.parse;
  var freeze = Object.freeze, defineProperty = Object.defineProperty;
  var getOwnPropertyNames = Object.getOwnPropertyNames;
  var P = Promise, then = Promise.prototype.then, MapCtor = Map;
  var mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  var setTimeoutFn = w.setTimeout.bind(w);
  var PREFIX = '{"key":' + stringify(KEY) + ',"cmd":';
  var handlers = new MapCtor();
  var nextId = 1;

  function unwrap(answer) {
    var reply = parse(answer);
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  function call(cmd, args) {
    if (typeof cmd !== "string") return P.reject("the command name must be a string");
    var sent;
    try {
      var a = args === undefined ? "{}" : stringify(args);
      sent = post(PREFIX + stringify(cmd) + ',"args":' + (a === undefined ? "null" : a) + "}");
    } catch (e) {
      return P.reject(String(e));
    }
    // The shell's answer comes as the text of the message's rejection; a
    // rejection by the engine itself (not an answer) is passed on as it is.
    return then.call(sent, unwrap, function (failure) {
      var text = failure && typeof failure.message === "string" ? failure.message : undefined;
      var reply;
      try { reply = parse(text); } catch (e) { throw failure; }
      if (!reply || typeof reply.ok !== "boolean") throw failure;
      return unwrap(text);
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return P.reject("the event handler must be a function");
    var id = nextId++;
    mapSet.call(handlers, id, handler);
    return then.call(call("plugin:event|listen", { event: event, handler: id }), function () {
      var done = false;
      return function unlisten() {
        if (done) return P.resolve();
        done = true;
        mapDelete.call(handlers, id);
        return call("plugin:event|unlisten", { event: event, eventId: id });
      };
    }, function (e) {
      mapDelete.call(handlers, id);
      throw e;
    });
  }

  function dispatch(key, name, payloadText, ids) {
    if (key !== KEY) return;
    var payload;
    try { payload = parse(payloadText); } catch (e) { return; }
    for (var i = 0; i < ids.length; i++) {
      var handler = mapGet.call(handlers, ids[i]);
      if (typeof handler !== "function") continue;
      try {
        handler({ event: name, id: ids[i], payload: payload });
      } catch (e) {
        setTimeoutFn(function () { throw e; }, 0);
      }
    }
  }

  function open(options) {
    var o = options || {};
    return call("plugin:dialog|open", {
      directory: !!o.directory,
      multiple: !!o.multiple,
      title: o.title == null ? null : String(o.title)
    });
  }

  function deepFreeze(o) {
    var names = getOwnPropertyNames(o);
    for (var i = 0; i < names.length; i++) {
      var v = o[names[i]];
      if (v && typeof v === "object") deepFreeze(v);
    }
    return freeze(o);
  }

  var api = deepFreeze({
    core: { invoke: function invoke(cmd, args) { return call(cmd, args); } },
    event: { listen: listen },
    dialog: { open: open }
  });
  defineProperty(w, "__HOLVIK__", { value: api, writable: false, configurable: false, enumerable: false });
  defineProperty(w, "__HOLVIK_DISPATCH__", { value: dispatch, writable: false, configurable: false, enumerable: false });
})();
)JS";
  std::string out(kTemplate);
  auto replace = [&](std::string_view what, const std::string& with) {
    // Replaces the first match only, so each placeholder may stand just once in the template.
    size_t pos = out.find(what);
    if (pos != std::string::npos) out.replace(pos, what.size(), with);
  };
  // The key goes in as a complete quoted literal, while the channel name goes in bare as a
  // property name and so has to be a valid identifier.
  replace("@KEY@", js_string(key));
  replace("@CHANNEL@", std::string(kChannel));
  return out;
}

}  // namespace holvik::shell::bridge
