#pragma once
// The command dispatcher: the page calls the program's commands by exact
// name with one JSON object of arguments. Synchronous commands run on the
// GUI thread and answer before the dispatcher returns; asynchronous ones run
// as tasks on the run time and answer when they finish.
#include <string>
#include <string_view>

#include "shell/invocation.hpp"

namespace holvik::commands {

using shell::Invocation;
using shell::Responder;

// Takes the call and answers true when the name is one of the program's
// commands; answers false without touching the call for any other name (the
// shell then rejects it with command_not_found).
bool invoke_handler(Invocation& call);

// "Command {} not found"
std::string command_not_found(std::string_view name);

}  // namespace holvik::commands
