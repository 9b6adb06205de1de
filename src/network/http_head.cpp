/*
 * Finds the end of HTTP request heads, splits them into fields and rewrites them, working on views
 * of a buffer that the caller keeps filling. ProxyHeadScanner only looks for the blank line and
 * leaves the UTF-8 check to parse_proxy_head, which runs afterwards on the whole head;
 * BridgeHeadRewriter checks, counts and copies in one pass. Both scanners keep offsets rather than
 * pointers between calls, so the buffer may be reallocated, but each call must pass the same bytes
 * from the start with new ones appended.
 */
#include "network/http_head.hpp"

#include <cstring>

#include "util/text.hpp"

namespace holvik::network {
namespace {

// The line without its LF and without the CRs before it.
std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// True for an empty view as well, so a bare LF ends a head just as CR LF does.
bool only_carriage_returns(std::string_view s) {
  for (char c : s)
    if (c != '\r') return false;
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Byte length of the white-space character at s[i], or 0 when s[i] starts
// anything else.
size_t white_space_at(std::string_view s, size_t i) {
  // Bytes past the end read as 0, which matches none of the bytes tested below, so a sequence cut
  // short yields 0 instead of a read out of bounds.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2) return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
  if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
  if (c == 0xE2) {
    if (b(1) == 0x80) {
      // E2 80 starts U+2000 to U+203F: the third bytes 80 to 8A give U+2000 to U+200A, while A8,
      // A9 and AF give U+2028, U+2029 and U+202F. U+200B (8B) has no width and does not split.
      unsigned x = b(2);
      return (x >= 0x80 && x <= 0x8A) || x == 0xA8 || x == 0xA9 || x == 0xAF ? 3 : 0;
    }
    return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
  }
  if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
  return 0;
}

size_t utf8_length_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A length that would run past the end falls back to 1, so the caller's index still advances and
  // never passes text.size().
  return i + n <= s.size() ? n : 1;
}

}  // namespace


// The pieces are views into text and must not outlive its bytes.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    if (size_t ws = white_space_at(text, i)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      i += utf8_length_at(text, i);
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

HeadEnd ProxyHeadScanner::scan(std::string_view received) {
  // Only bytes within the cap are searched, so a head of exactly 65536 bytes is still found, even
  // when more bytes follow it.
  const size_t limit = std::min(received.size(), kMaxProxyHeadBytes);
  while (scan_pos_ < limit) {
    const void* hit = std::memchr(received.data() + scan_pos_, '\n', limit - scan_pos_);
    if (!hit) {
      // Later calls skip the bytes already searched, but line_start_ stays at the unfinished line
      // so that all of it is tested once its LF arrives.
      scan_pos_ = limit;
      break;
    }
    size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - received.data());
    // The first line never ends the head, even when it is blank.
    if (request_line_done_) {
      if (only_carriage_returns(received.substr(line_start_, lf - line_start_))) return {HeadEnd::kFound, lf + 1};
    } else {
      request_line_done_ = true;
    }
    line_start_ = scan_pos_ = lf + 1;
  }
  // No end within the cap: whatever follows would make the head too long.
  if (received.size() > kMaxProxyHeadBytes) return {HeadEnd::kTooLarge, 0};
  return {HeadEnd::kNeedMore, 0};
}

const std::string* ProxyRequest::first(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

std::optional<ProxyRequest> parse_proxy_head(std::string_view head) {
  // LF never occurs inside a multi-byte sequence, so checking the whole head
  // is the same as checking it line by line.
  if (!util::is_valid_utf8(head)) return std::nullopt;
  ProxyRequest req;
  size_t pos = 0;
  // Also hands out a last line without LF, which occurs when the client closed in the middle of a
  // line.
  auto next_line = [&](std::string_view* line) {
    if (pos >= head.size()) return false;
    size_t lf = head.find('\n', pos);
    size_t end = lf == std::string_view::npos ? head.size() : lf + 1;
    *line = head.substr(pos, end - pos);
    pos = end;
    return true;
  };
  std::string_view line;
  if (next_line(&line)) {
    auto pieces = split_white_space(strip_line_end(line));
    // A missing method or target stays empty, and pieces after the second are ignored.
    if (pieces.size() > 0) req.method = pieces[0];
    if (pieces.size() > 1) req.target = pieces[1];
  }
  while (next_line(&line)) {
    std::string_view text = strip_line_end(line);
    if (text.empty()) break;
    // The first colon separates, so "Host: a:443" becomes "host" and "a:443".
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = util::trim_unicode(text.substr(0, colon));
    for (char& c : name) c = ascii_lower(c);
    req.headers.emplace_back(std::move(name), util::trim_unicode(text.substr(colon + 1)));
  }
  return req;
}

BridgeHeadRewriter::BridgeHeadRewriter(std::string authorization)
    : authorization_(std::move(authorization)) {}

BridgeScan BridgeHeadRewriter::scan(std::string_view received) {
  static constexpr std::string_view kName = "proxy-authorization";
  // Further calls repeat the answer without appending the credentials a second time.
  if (finished_) return {BridgeScan::kDone, consumed_};
  for (;;) {
    const void* hit = scan_pos_ < received.size()
                          ? std::memchr(received.data() + scan_pos_, '\n', received.size() - scan_pos_)
                          : nullptr;
    if (!hit) {
      scan_pos_ = received.size();
      // A line still arriving already counts: the cap holds while reading,
      // not only once a line has ended.
      size_t partial = received.size() - line_start_;
      // The extra 1 stands for the LF that the line still needs: with 65000 counted, a partial
      // line of 535 bytes gives 65536 and may go on, 536 is refused.
      if (!request_line_done_ ? partial > kMaxBridgeHeadBytes : counted_ + partial + 1 > kMaxBridgeHeadBytes)
        return {BridgeScan::kRefuse, 0};
      return {BridgeScan::kNeedMore, 0};
    }
    size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - received.data());
    std::string_view line = received.substr(line_start_, lf + 1 - line_start_);
    if (!util::is_valid_utf8(line)) return {BridgeScan::kRefuse, 0};
    std::string_view text = strip_line_end(line);
    if (!request_line_done_) {
      // The same raw bound as while the line was still arriving, so that the
      // answer does not depend on how the bytes were split into reads.
      if (text.empty() || lf - line_start_ > kMaxBridgeHeadBytes) return {BridgeScan::kRefuse, 0};
      counted_ = text.size();
      if (counted_ > kMaxBridgeHeadBytes) return {BridgeScan::kRefuse, 0};
      out_.reserve(text.size() + 256);
      out_.assign(text);
      out_ += "\r\n";
      request_line_done_ = true;
    } else {
      // Counts the line as received, so dropped lines and the blank line use up the cap too.
      counted_ += line.size();
      if (counted_ > kMaxBridgeHeadBytes) return {BridgeScan::kRefuse, 0};
      if (text.empty()) {
        // Added only at the blank line, after every client header has been filtered; the final CR
        // LF pair replaces that blank line.
        out_ += "Proxy-Authorization: ";
        out_ += authorization_;
        out_ += "\r\n\r\n";
        finished_ = true;
        consumed_ = lf + 1;
        return {BridgeScan::kDone, consumed_};
      }
      // The length test comes first because it makes the index valid: the name has 19 characters,
      // so the colon must be at index 19.
      bool client_credentials = text.size() > kName.size() && text[kName.size()] == ':' &&
                                ascii_iequals(text.substr(0, kName.size()), kName);
      if (!client_credentials) {
        out_ += text;
        out_ += "\r\n";
      }
    }
    line_start_ = scan_pos_ = lf + 1;
  }
}

}  // namespace holvik::network
