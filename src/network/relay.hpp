#pragma once
// The byte relay behind every tunnel: both directions at once, each ending on
// its own (the end of one direction is passed on by shutting down the
// writing side of the other connection), any error ending both.
//
// Bytes are moved with splice(2) through a pipe, so they never enter user
// space. A direction borrows an empty pipe from a shared pool for each burst
// and gives it back before it waits for more, so an idle tunnel holds no
// pipe and no buffer: two descriptors and a small coroutine frame. When no
// pipe can be had (descriptor limit), the direction goes on by copying
// through one buffer allocated for the rest of the tunnel; nothing is
// allocated per chunk in either mode.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string_view>

#include "network/descriptor_budget.hpp"

namespace holvik::network::relay {

using network::DescriptorShare;

enum class Mode { kSplice, kBuffered };

// The mode new tunnels use (process-wide; splice unless changed). For
// benchmarks and tests that compare or exercise both.
void set_mode(Mode mode);
Mode mode();

struct Outcome {
  bool ok = false;
  uint64_t bytes = 0;  // early bytes plus both directions; 0 when !ok
};

// Whether a direction whose receiver stopped reading clamps the window of
// the socket it reads from (see relay()); on unless changed. For
// benchmarks that compare with and without.
void set_stall_clamp(bool on);

// Writes `early` to b, then relays between a and b until both directions
// have reached end of stream. The kernel sizes each socket's receive
// buffer as the tunnel flows; when a direction's receiver has stopped
// reading (its send queue has stayed full, kMaxUnsentBytes unsent, for
// 50 ms), the socket it reads from gets a small window (TCP_WINDOW_CLAMP,
// kStalledWindow) until that direction finds nothing more to read, so a
// tunnel whose client stops reading pins little more while one that flows
// (or only lags) is never capped. Both sockets must belong to the calling
// coroutine's strand. The pipes a direction borrows are charged to
// `descriptors` (if given) while it holds them; without room there it copies.
asio::awaitable<Outcome> relay(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, std::string_view early,
                               DescriptorShare* descriptors = nullptr);

}  // namespace holvik::network::relay
