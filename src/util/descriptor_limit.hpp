#pragma once
// The process's descriptor limit. Servers that hold a connection per client
// need more descriptors than the usual soft limit of 1024, which nothing
// raises on its own; the hard limit is what the system grants. Children get
// the original soft limit back (programs that use select() break on
// descriptors above 1023).
#include <sys/resource.h>

#include <cstddef>

namespace holvik::util {

// Raises the soft RLIMIT_NOFILE to the hard limit and remembers the original
// soft value. Called once at start-up; later calls keep the first original.
void raise_descriptor_limit();

// The soft limit the process started with (the current one when it was
// never raised).
rlim_t original_descriptor_limit();

// The current soft limit (what servers may count on).
rlim_t descriptor_limit();

// For a child between fork and exec: puts the original soft limit back.
// Async-signal-safe.
void restore_descriptor_limit_in_child();

}  // namespace holvik::util
