#pragma once
// The page's bridge into the program, without the web view around it.
//
// What it defends against: a page that is not ours reaching the commands.
// Navigation off our origin is refused elsewhere; here every message must
// come while the view shows our origin AND carry the per-run key that only
// the injected script's closure holds (a frame of another origin, or a
// script that posts to the message handler directly, does not have it).
// Anything malformed or unkeyed is answered with the bare word "forbidden".
// The shell's own services are a closed list: event listening and the folder
// dialog's open; every other "plugin:" name is refused, so the page can never
// retitle, move, close or open windows through the bridge.
//
// Everything here is plain data in, plain data out, so the rules are tested
// without a display.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace holvik::shell::bridge {

inline constexpr std::string_view kScheme = "holvik";
inline constexpr std::string_view kOrigin = "holvik://localhost";
// The name of the script message channel, as the page script posts to it.
inline constexpr std::string_view kChannel = "holvik";
// A page message larger than this is refused unread.
inline constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Deeper nesting than this in a message is refused (serialising or walking a
// value is recursive).
inline constexpr int kMaxDepth = 128;
// Listeners the page may hold at once, over all events.
inline constexpr size_t kMaxListeners = 4096;
inline constexpr std::string_view kForbidden = "forbidden";

// True for "holvik://localhost" and anything under "holvik://localhost/".
// No other spelling (port, user info, other host) counts.
bool is_app_origin(std::string_view uri);
// Blob URLs minted by our own page (a file download of the page).
bool is_app_blob(std::string_view uri);
// "holvik://localhost" followed by the page key, e.g. "/index.html".
std::string page_uri(std::string_view key);

struct Request {
  std::string cmd;
  Json args = Json::object();
  bool bytes_payload = false;  // the arguments were not a JSON object
};

// Reads one page message {key, cmd, args}. A message that is too large, not
// JSON, too deep, not an object or without the matching key is refused with
// "forbidden"; absent or null args are an empty object.
util::Result<Request> parse_request(std::string_view text, std::string_view key);

enum class Route {
  Command,        // the program's commands, through the dispatcher
  EventListen,    // "plugin:event|listen"
  EventUnlisten,  // "plugin:event|unlisten"
  DialogOpen,     // "plugin:dialog|open"
  Refused,        // any other "plugin:" name
};
Route route_for(std::string_view cmd);

// "{} not allowed"
std::string not_allowed(std::string_view cmd);
// "Command {} not found"
std::string command_not_found(std::string_view name);

// The answers the page script unwraps: {"ok":true,"value":…} and
// {"ok":false,"error":…}, keys in that order. Invalid UTF-8 inside the value
// is replaced, never an exception.
std::string ok_envelope(const Json& value);
std::string error_envelope(const Json& error);

struct ListenArgs {
  std::string event;
  uint64_t id = 0;
};
// {event, handler} for listen; {event, eventId} for unlisten.
util::Result<ListenArgs> parse_listen_args(const Json& args, std::string_view cmd,
                                           std::string_view id_key);

struct DialogOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // the folder to open in
};
util::Result<DialogOptions> parse_dialog_options(const Json& args);

// The page's listeners as the native side knows them: event name -> handler
// ids in registration order. GUI thread only.
class ListenerTable {
 public:
  util::Status listen(const std::string& event, uint64_t id);
  void unlisten(const std::string& event, uint64_t id);
  // The ids registered for the event at this moment.
  std::vector<uint64_t> ids_for(const std::string& event) const;
  size_t size() const { return count_; }
  // A new document starts with no listeners.
  void clear();

 private:
  std::map<std::string, std::vector<uint64_t>, std::less<>> by_event_;
  size_t count_ = 0;
};

// The script injected at document start into the top frame: defines the
// frozen window.__HOLVIK__ and the event dispatcher, with the key baked into
// its closure.
std::string bridge_script(std::string_view key);
// A call of the injected dispatcher delivering one event to the given
// handler ids. Every text is embedded as an ASCII-only JSON string literal;
// the payload is parsed by the page, never evaluated.
std::string event_script(std::string_view key, std::string_view name,
                         std::string_view payload_json, const std::vector<uint64_t>& ids);

// One event for a batch: its name, its payload's JSON and the handler ids.
struct EventCall {
  std::string name;
  std::string payload_json;
  std::vector<uint64_t> ids;
};
// One script delivering the events in order (each as event_script would): a
// burst of events costs the page one message and one parse, not one each.
std::string event_batch_script(std::string_view key, const std::vector<EventCall>& events);

}  // namespace holvik::shell::bridge
