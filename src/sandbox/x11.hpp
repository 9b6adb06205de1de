#pragma once
// How a sandboxed X client reaches the user's display.
//
// An X client (libxcb, under Xlib and every toolkit) connects to display N
// by trying the abstract socket "@/tmp/.X11-unix/XN" first and falls back
// to the path socket "/tmp/.X11-unix/XN" only when the abstract one is
// absent (ENOENT, ECONNREFUSED). Abstract sockets belong to the network
// namespace: in a private network (strict, filtered) the name is absent and
// the path socket, bound into the sandbox, is used. In the shared network
// the X server's abstract name is there, and on kernels with Landlock
// scopes (which keep every sandbox from all abstract sockets outside it,
// agents and buses included) the first attempt fails with EPERM and the
// client gives up. libxcb 1.15 (Debian 12) has no way to name a path
// ("unix:/path" arrived later), so the sandbox gets the display under a
// number whose abstract name nobody holds in the host's network: the client
// finds no abstract socket and takes the path, which is the host display's
// socket bound at that number. Anyone who takes that abstract name later
// gets EPERM from the scope: the display fails closed, nothing leaks.
//
// The X server's cookie is keyed by display number and host name, and the
// user's Xauthority file lies outside the sandbox: the sandbox gets a copy
// of the display's cookies alone, as wildcard entries (any address, any
// number), never the user's whole file.
#include <optional>
#include <string>
#include <string_view>

namespace holvik::sandbox::x11 {

// A local display as DISPLAY names it: ":N", ":N.S", "unix:N[.S]", with
// an optional "unix/" protocol. Anything else (a TCP host, a path) is not
// local: nothing is bound for it.
struct LocalDisplay {
  unsigned number = 0;
  std::string screen;  // ".S" or empty
};
std::optional<LocalDisplay> local_display(std::string_view display);

// The first display number from `from` on whose abstract name is absent
// from the network's socket table (the text of /proc/net/unix).
unsigned free_display_number(std::string_view unix_table, unsigned from);

// The Xauthority entries that serve display `number` on `hostname` (local
// ones of that host, wildcard ones; of that number or of any), each
// rewritten as a wildcard entry of any number. Empty when there is none or
// the file is malformed.
std::string display_cookies(std::string_view xauthority, unsigned number, std::string_view hostname);

}  // namespace holvik::sandbox::x11
