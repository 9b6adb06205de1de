#pragma once
// Calls a command through the dispatcher as the page does and collects the
// answer: (ok, value) for a resolved call, (false, rejection) otherwise.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "support/recording_host.hpp"

namespace holvik::testing {

// A synchronous command answers before the dispatcher returns; an
// asynchronous one is waited for.
inline std::pair<bool, Json> call_command(const shell::AppHandle& app, const std::string& name,
                                                 Json args = Json::object()) {
  auto responder = std::make_shared<RecordingResponder>();
  shell::Invocation inv{name, std::move(args), false, app, responder};
  EXPECT_TRUE(commands::invoke_handler(inv)) << name;
  const commands::CommandDef* row = commands::find_command(name);
  if (row && row->async)
    EXPECT_TRUE(responder->wait(std::chrono::seconds(20))) << name;
  else
    EXPECT_TRUE(responder->settled()) << name;
  return {responder->ok(), responder->value()};
}

// The value of a call that must succeed.
inline Json command_ok(const shell::AppHandle& app, const std::string& name,
                              Json args = Json::object()) {
  auto [good, value] = call_command(app, name, std::move(args));
  EXPECT_TRUE(good) << name << ": " << value.dump();
  return value;
}

// The rejection text of a call that must fail.
inline std::string command_err(const shell::AppHandle& app, const std::string& name,
                               Json args = Json::object()) {
  auto [good, value] = call_command(app, name, std::move(args));
  EXPECT_FALSE(good) << name << ": " << value.dump();
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace holvik::testing
