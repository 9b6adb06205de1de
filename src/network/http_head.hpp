#pragma once
// The request heads that the filtering proxy and the browser bridge read from
// sandboxed clients. Both read before they know who is talking, so nothing
// here trusts its input: every scan is bounded by a byte cap that is enforced
// while bytes arrive (a line that never ends cannot grow without limit), and
// nothing here allocates more than a small multiple of what it was given.
//
// Lines end at LF; a line is stripped of its LF and then of every CR before
// it. A head is refused as a whole when any of its lines is not UTF-8.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace holvik::network {

// Largest request head the proxy reads, line endings included.
inline constexpr size_t kMaxProxyHeadBytes = 64 * 1024;

struct HeadEnd {
  enum Kind { kNeedMore, kFound, kTooLarge };
  Kind kind = kNeedMore;
  size_t length = 0;  // bytes of the head, its blank line included (kFound)
};

// Finds the end of a proxy request head: the request line, then header lines
// up to the first one that is empty after stripping. Scans incrementally;
// each call gets everything received so far (the prefix never changes).
class ProxyHeadScanner {
 public:
  HeadEnd scan(std::string_view received);

 private:
  size_t line_start_ = 0;
  size_t scan_pos_ = 0;
  bool request_line_done_ = false;
};

struct ProxyRequest {
  std::string method;
  std::string target;
  // In arrival order, duplicates kept; names trimmed and lower-cased, values
  // trimmed (Unicode white space).
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header with this (lower-case) name.
  const std::string* first(std::string_view name) const;
};

// Parses a head as found by ProxyHeadScanner, or whatever arrived before the
// client closed. Empty when any line is not UTF-8.
std::optional<ProxyRequest> parse_proxy_head(std::string_view head);

// Largest rewritten head the browser bridge accepts, counted as the request
// line without its line ending plus every header line with its own.
inline constexpr size_t kMaxBridgeHeadBytes = 65536;

struct BridgeScan {
  enum Kind { kNeedMore, kDone, kRefuse };
  Kind kind = kNeedMore;
  size_t consumed = 0;  // bytes of the client's head (kDone)
};

// Rewrites the head a browser sends to the bridge: every header line named
// exactly "proxy-authorization" (any letter case, the colon right after the
// name) is dropped, the session's own is appended, and each line is ended by
// CR LF. Incremental like ProxyHeadScanner. End of stream before kDone means
// refusal; so does an empty request line or a head over the cap.
class BridgeHeadRewriter {
 public:
  explicit BridgeHeadRewriter(std::string authorization);
  BridgeScan scan(std::string_view received);
  // The rewritten head, complete once scan() answered kDone.
  const std::string& head() const { return out_; }

 private:
  std::string authorization_;
  std::string out_;
  size_t line_start_ = 0;
  size_t scan_pos_ = 0;
  size_t counted_ = 0;
  size_t consumed_ = 0;
  bool request_line_done_ = false;
  bool finished_ = false;
};

// Splits valid UTF-8 at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace holvik::network
