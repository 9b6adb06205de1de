/*
 * Turns tokens, events and fixed texts into the exact strings and values the proxy sends, compares
 * and records, with no socket involved. A random token is joined to a fixed user name and encoded
 * into one header value, which credentials_match can then hold against what a client presents. An
 * event gets its refused flag from its status only when it is converted to JSON. The only state
 * kept is the two reply strings, each built on its first use and shared by later callers.
 */
#include "network/proxy_text.hpp"

#include <chrono>

#include "util/format.hpp"
#include "util/uuid.hpp"

namespace holvik::network::proxy {
namespace {

// Three bytes become four characters; a remainder of one or two bytes is padded with '='. For "M"
// (77), v is 77 << 16, the two indexes are 19 and 16, and the result is "TQ==".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps a byte above 127 from sign-extending into its neighbours'
  // bits where char is signed.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// Any status other than these two counts as a refusal, even an empty one, so a new success status
// has to be added here.
bool is_refusal(const NetEvent& e) { return e.status != kStatusOpen && e.status != kStatusTunnel; }

Json to_json(const NetEvent& e) {
  Json j;
  j["ts_ms"] = e.ts_ms;
  j["method"] = e.method;
  j["host"] = e.host;
  j["port"] = e.port;
  j["bytes"] = e.bytes;
  j["expected"] = e.expected;
  j["status"] = e.status;
  j["refused"] = is_refusal(e);
  return j;
}

// The two fixed replies are never destroyed: the network loops may still be
// writing one while the process runs its exit handlers.
const std::string& auth_required_reply() {
  // The length is taken from the body itself, so editing the text keeps the header right.
  static const std::string& reply = *new std::string(util::format("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                                  "Proxy-Authenticate: Basic realm=\"holvik\"\r\n"
                                                                  "Content-Type: text/plain\r\n"
                                                                  "Content-Length: {}\r\n"
                                                                  "Connection: close\r\n\r\n{}",
                                                                  kAuthBody.size(), kAuthBody));
  return reply;
}

const std::string& plain_refused_reply() {
  static const std::string& reply = *new std::string(util::format("HTTP/1.1 502 Bad Gateway\r\n"
                                                                  "Content-Type: text/plain\r\n"
                                                                  "Content-Length: {}\r\n"
                                                                  "Connection: close\r\n\r\n{}",
                                                                  kPlainBody.size(), kPlainBody));
  return reply;
}

std::string generate_token() { return util::random_token(); }

std::string basic_auth_value(std::string_view token) {
  std::string credentials = "holvik:";
  credentials += token;
  return "Basic " + base64(credentials);
}

bool credentials_match(std::string_view provided, std::string_view expected) {
  // This early return shows only that the lengths differ.
  if (provided.size() != expected.size()) return false;
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile unsigned char diff = 0;
  // A bit once set in diff stays set, so a later equal byte cannot hide an earlier mismatch.
  for (size_t i = 0; i < provided.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(provided[i]) ^
                                              static_cast<unsigned char>(expected[i])));
  return diff == 0;
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned cast below.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace holvik::network::proxy
