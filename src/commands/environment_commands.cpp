// Listing, creating and editing environments, kept by the shared
// EnvironmentStore. Each body takes its shared objects, then reads every
// argument, then parses the environment id, and only then touches the
// store; paths and ids reach the store exactly as the page sent them.
#include "commands/environment_commands.hpp"

#include <set>

#include "async/blocking.hpp"
#include "environment/folder_overlaps.hpp"
#include "environment/folder_paths.hpp"
#include "environment/store.hpp"
#include "frameworks/defaults.hpp"
#include "frameworks/device_ids.hpp"
#include "sandbox/filtered_net_preflight.hpp"
#include "sandbox/folder_check.hpp"
#include "state/app_state.hpp"
#include "util/text.hpp"

namespace holvik::commands {
namespace {

using environment::Environment;
using environment::EnvironmentStore;

// The lookup goes by type; the key "projects" is used only for the rejection text when no
// EnvironmentStore is registered.
std::shared_ptr<EnvironmentStore> store(Call& call) { return call.state<EnvironmentStore>("projects"); }

// Shared ending of the editing commands: a store error becomes a plain text rejection through
// unwrap, and success answers the whole changed environment, not just the changed field.
Json answer(environment::StoreResult<Environment> changed) {
  return environment::json_of(unwrap(std::move(changed)));
}

// Being noreturn, it lets callers dereference an optional right after the check that refuses an
// empty one, as the write mode and isolation commands do.
[[noreturn]] void refuse(std::string text) { throw CallError{Json(std::move(text))}; }

// One for the process: it is keyed by the environments it was given.
environment::FolderOverlapIndex& overlap_index() {
  // Allocated on first use and never deleted, so no destructor runs at exit while a pool thread
  // may still be inside overlaps(). The initialisation of a function static is thread-safe, which
  // matters because the calls come from the blocking pool.
  static auto* index = new environment::FolderOverlapIndex;
  return *index;
}

}  // namespace

// Takes the list by value and erases in place, so the order of the remaining ids is kept. With
// detected {a, b, c}, where b and c are device frameworks and only c is granted, the answer is {a,
// c}; an id that is no device framework stays whatever was granted.
std::vector<std::string> allowed_default_frameworks(std::vector<std::string> detected,
                                                    const std::set<std::string>& granted) {
  std::erase_if(detected, [&](const std::string& id) {
    return frameworks::is_device_framework(id) && !granted.contains(id);
  });
  return detected;
}

// The folders' overlaps are found once per change of the environments, on
// the blocking pool: resolving links reads the file system, and the page
// lists the environments on every refresh.
asio::awaitable<Json> environment_list(Call& call) {
  auto projects = store(call);
  // One snapshot serves both the search and the answer. A change to the store during the wait
  // therefore cannot shift the indexes that pair environments with overlaps.
  auto all = std::make_shared<const std::vector<Environment>>(projects->list());
  // Captures the shared pointer by value: the pool's copy keeps the snapshot alive on its own,
  // independent of this coroutine's frame.
  auto find = [all] { return overlap_index().overlaps(*all); };
  const auto overlaps = co_await async::on_blocking_pool(find);
  Json out = Json::array();
  for (size_t i = 0; i < all->size(); ++i) {
    Json item = environment::json_of((*all)[i]);
    // Present only when there is something to warn about.
    Json warnings = Json::array();
    // Relies on overlaps() giving one entry per environment in the order of the snapshot. Folder
    // names pass through lossy_utf8 because a Linux path may hold bytes that are not valid UTF-8,
    // while JSON text must be UTF-8.
    for (const auto& o : overlaps[i])
      warnings.push_back({{"folder", util::lossy_utf8(o.folder.native())},
                          {"other_environment_id", o.other_id.hyphenated()},
                          {"other_environment_name", o.other_name},
                          {"text", environment::overlap_warning(o)}});
    if (!warnings.empty()) item["folder_overlaps"] = std::move(warnings);
    out.push_back(std::move(item));
  }
  co_return out;
}

// Works in two stages: everything that can reject the call comes first, up to and including
// projects->create; after that the environment exists and later failures are dropped. A new check
// that may refuse belongs before the create, or a rejected call would leave an environment behind.
Json environment_create(Call& call) {
  auto projects = store(call);
  auto app = call.state<state::AppState>("app");
  std::string name = call.text("name");
  std::vector<std::filesystem::path> folders = call.paths("folders");
  std::vector<std::string> tools = call.texts("toolProfileIds");
  std::optional<std::string> write_mode = call.opt_text("writeMode");
  // The path check looks at one folder at a time and the first problem ends the call; the sandbox
  // check then gets the whole list at once.
  for (const auto& f : folders) if (auto bad = environment::folder_path_problem(f)) refuse(*bad);
  if (auto why = sandbox::unsafe_folder(folders)) refuse(*why);

  // The name, folders and tools are moved from here on and must not be read below.
  Environment created = unwrap(projects->create(std::move(name), std::move(folders), std::move(tools)));
  // The follow-up changes are best effort: when one fails the environment
  // stays as created, and the stored record is the answer.
  (void)projects->set_frameworks(created.id, allowed_default_frameworks(frameworks::default_framework_ids(), app->device_access()));
  // Reads the record back because the result of set_frameworks was dropped. If the environment
  // cannot be found any more, the copy from create stays the answer.
  if (auto now = projects->get(created.id)) created = std::move(*now);
  // Only the exact word "overlay" changes anything here; an absent mode or another word keeps the
  // mode that create gave.
  if (write_mode && *write_mode == "overlay") {
    (void)projects->set_write_mode(created.id, environment::WriteMode::overlay);
    if (auto now = projects->get(created.id)) created = std::move(*now);
  }
  return environment::json_of(created);
}

// The id is read as text first and parsed last, so a call with both a malformed id and a missing
// name is rejected for the name.
Json environment_rename(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  std::string name = call.text("name");
  return answer(projects->rename(parse_id(id), std::move(name)));
}

Json environment_duplicate(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  return answer(projects->duplicate(parse_id(id)));
}

// Applies the same two folder checks as environment_create, in the same order, so a change to the
// rules for one belongs in the other too.
Json environment_add_folder(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  std::filesystem::path folder = call.path("folder");
  if (auto bad = environment::folder_path_problem(folder)) refuse(*bad);
  if (auto why = sandbox::unsafe_folder({folder})) refuse(*why);
  return answer(projects->add_folder(parse_id(id), folder));
}

// Does not run the checks of environment_add_folder, so this body does not refuse to remove a
// folder that would fail them today.
Json environment_remove_folder(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  std::filesystem::path folder = call.path("folder");
  return answer(projects->remove_folder(parse_id(id), folder));
}

// The page sends the wanted value rather than a request to toggle, so repeating the call asks for
// the same state again.
Json environment_set_folder_enabled(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  std::filesystem::path folder = call.path("folder");
  bool enabled = call.flag("enabled");
  return answer(projects->set_folder_enabled(parse_id(id), folder, enabled));
}

Json environment_set_folder_readonly(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  std::filesystem::path folder = call.path("folder");
  bool readonly = call.flag("readonly");
  return answer(projects->set_folder_readonly(parse_id(id), folder, readonly));
}

Json environment_add_tool(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  std::string profile = call.text("profileId");
  return answer(projects->add_tool(parse_id(id), profile));
}

Json environment_remove_tool(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  std::string profile = call.text("profileId");
  return answer(projects->remove_tool(parse_id(id), profile));
}

Json environment_set_frameworks(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  std::vector<std::string> ids = call.texts("ids");
  return answer(projects->set_frameworks(parse_id(id), ids));
}

Json environment_set_vault_keys(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  // No list and an empty list are different values, and both are handed to the store as they are.
  std::optional<std::vector<std::string>> keys = call.opt_texts("keys");
  return answer(projects->set_vault_keys(parse_id(id), keys));
}

Json environment_set_blocked_hosts(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  std::vector<std::string> hosts = call.texts("hosts");
  return answer(projects->set_blocked_hosts(parse_id(id), hosts));
}

Json environment_set_write_mode(Call& call) {
  auto projects = store(call);
  std::string id_text = call.text("environmentId");
  std::string mode_word = call.text("mode");
  // Parsed before the mode word is judged: when both are bad, the call is rejected for the id.
  util::Uuid id = parse_id(id_text);
  auto mode = environment::parse_write_mode(mode_word);
  if (!mode) refuse(util::format("unknown write mode `{}`", mode_word));
  return answer(projects->set_write_mode(id, *mode));
}

Json environment_set_network_isolation(Call& call) {
  auto projects = store(call);
  std::string id_text = call.text("environmentId");
  std::string policy = call.text("isolation");
  util::Uuid id = parse_id(id_text);
  auto isolation = environment::parse_network_isolation(policy);
  if (!isolation) refuse(util::format("unknown network isolation policy: {}", policy));
  // Only the filtered policy needs the preflight. It runs before the store is touched, so when it
  // fails the stored policy stays as it was and the page gets the preflight's own error text.
  if (*isolation == environment::NetworkIsolation::filtered) {
    if (auto ready = sandbox::filtered_net::preflight(); !ready.ok()) refuse(ready.error());
  }
  return answer(projects->set_network_isolation(id, *isolation));
}

Json environment_set_resource_limits(Call& call) {
  auto projects = store(call);
  std::string id = call.text("environmentId");
  std::optional<uint32_t> cpu = call.opt_u32("cpuPercent");
  std::optional<uint64_t> memory = call.opt_u64("memoryMb");
  std::optional<uint32_t> tasks = call.opt_u32("maxTasks");
  // 0 means no limit, like null.
  auto limit = [](auto v) { return v && *v == 0 ? decltype(v){} : v; };
  // Filled by position: the order must match the fields of ResourceLimits, and swapping the two
  // 32-bit values would still compile.
  environment::ResourceLimits limits{limit(cpu), limit(memory), limit(tasks)};
  return answer(projects->set_resource_limits(parse_id(id), limits));
}

}  // namespace holvik::commands
