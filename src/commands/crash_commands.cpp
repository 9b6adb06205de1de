#include "commands/handlers.hpp"

namespace holvik::commands {
Json crash_pending(Call&) { throw CallError{Json("not built yet")}; }
Json crash_read(Call&) { throw CallError{Json("not built yet")}; }
Json crash_delete(Call&) { throw CallError{Json("not built yet")}; }
}  // namespace holvik::commands
