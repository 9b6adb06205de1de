/*
 * Checks the text handling of an HTTP CONNECT proxy and of the bridge that adds credentials to a
 * request head. Small functions come first, mostly compared with literal results: addresses, the
 * Basic value, tokens, fixed replies, the JSON event. Then come the readers of request heads. The
 * scanner and the rewriter are handed the whole prefix received so far, from its first byte, and
 * ask for more until they reach a verdict; their size caps are probed at the limit, one byte past
 * it and with a line that never ends.
 */
#include <gtest/gtest.h>

#include <set>

#include "network/http_head.hpp"
#include "network/proxy_text.hpp"

namespace holvik::network {
namespace {

using proxy::split_host_port;

// A port that is missing, malformed or above 65535 falls back to the default, but the host is
// still cut at the colon: "host:8a" gives "host" and 443. Zero is a port of its own, so "a:b:0"
// yields 0 and not 443.
TEST(ProxyText, SplitHostPort) {
  struct Row {
    const char* in;
    uint16_t def;
    const char* host;
    uint16_t port;
  } rows[] = {
      {"example.com:8443", 443, "example.com", 8443},
      {"example.com", 443, "example.com", 443},
      {"[::1]:8080", 443, "::1", 8080},
      {"[::1]", 443, "::1", 443},
      {"[::1]x", 443, "::1", 443},          // no ':' right after ']'
      {"[::1]:", 443, "::1", 443},          // empty port
      {"::1", 443, ":", 1},                 // unbracketed: split at the last ':'
      {"host:65535", 443, "host", 65535},
      {"host:65536", 443, "host", 443},     // overflow
      {"host:99999999999999999999", 443, "host", 443},
      {"host:+80", 443, "host", 80},
      {"host:+", 443, "host", 443},
      {"host:-1", 443, "host", 443},
      {"host:8a", 443, "host", 443},
      {"host:", 80, "host", 80},
      {"[abc", 443, "[abc", 443},           // no ']': not bracketed
      {"[a:b", 443, "[a", 443},
      {"", 80, "", 80},
      {":", 443, "", 443},
      {"a:b:0", 443, "a:b", 0},
      {"h:0080", 1, "h", 80},
  };
  for (const auto& r : rows) {
    auto [host, port] = split_host_port(r.in, r.def);
    EXPECT_EQ(host, r.host) << r.in;
    EXPECT_EQ(port, r.port) << r.in;
  }
}

// The result is what stands between "://" and the next '/' or the end, port included. An empty
// string means the URL names no host; nullopt means the input does not start with one of the two
// schemes.
TEST(ProxyText, ExtractHostFromAbsoluteUrl) {
  struct Row {
    const char* in;
    std::optional<std::string> out;
  } rows[] = {
      {"http://example.com/a/b", "example.com"},
      {"https://example.com:8443", "example.com:8443"},
      {"http:///path", ""},
      {"http://", ""},
      {"HTTP://example.com/", std::nullopt},  // the scheme is case-sensitive
      {"/path", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"example.com:443", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(proxy::extract_host_from_absolute_url(r.in), r.out) << r.in;
}

TEST(ProxyText, BasicAuthValueIsPaddedStandardBase64) {
  // base64("holvik:") == "aG9sdmlrOg==", and the padding varies with length.
  EXPECT_EQ(proxy::basic_auth_value(""), "Basic aG9sdmlrOg==");
  // The seven bytes of "holvik:" leave one over after two groups of three, hence "=="; an eighth
  // byte gives "=", and nine fill three groups without padding.
  EXPECT_EQ(proxy::basic_auth_value("a"), "Basic aG9sdmlrOmE=");
  EXPECT_EQ(proxy::basic_auth_value("ab"), "Basic aG9sdmlrOmFi");
  EXPECT_EQ(proxy::basic_auth_value("\xff\xfe"), "Basic aG9sdmlrOv/+");  // the '+' and '/' alphabet
  std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(proxy::basic_auth_value(token),
            "Basic aG9sdmlrOjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVm");
}

TEST(ProxyText, TokensAreFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = proxy::generate_token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    // Without dashes, 8 + 4 digits come before the third group of a UUID, whose first digit is the
    // version. The fatal size check above keeps this index in range.
    EXPECT_EQ(t[12], '4');  // from a version-4 UUID
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ProxyText, CredentialsMatchExactlyAndOnlyExactly) {
  EXPECT_TRUE(proxy::credentials_match("Basic abc=", "Basic abc="));
  EXPECT_TRUE(proxy::credentials_match("", ""));
  EXPECT_FALSE(proxy::credentials_match("Basic abd=", "Basic abc="));
  EXPECT_FALSE(proxy::credentials_match("basic abc=", "Basic abc="));
  EXPECT_FALSE(proxy::credentials_match("Basic abc", "Basic abc="));
  // The explicit length keeps the NUL and what follows it. Both sides are then 10 bytes long, so
  // the content has to show the mismatch, not the size.
  EXPECT_FALSE(proxy::credentials_match(std::string("Basic ab\0=", 10), "Basic abc="));
}

TEST(ProxyText, RepliesAreExactBytes) {
  EXPECT_EQ(proxy::kAuthBody.size(), 53u);
  EXPECT_EQ(proxy::kPlainBody.size(), 54u);
  EXPECT_EQ(proxy::auth_required_reply(),
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"holvik\"\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 53\r\n"
            "Connection: close\r\n\r\n"
            "holvik proxy: missing or invalid Proxy-Authorization\n");
  EXPECT_EQ(proxy::plain_refused_reply(),
            "HTTP/1.1 502 Bad Gateway\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 54\r\n"
            "Connection: close\r\n\r\n"
            "holvik v0.0.1 does not forward plain HTTP. Use HTTPS.\n");
  // These three are pinned by size alone, so a rewording of equal length would still pass here.
  EXPECT_EQ(proxy::kReplyForbidden.size(), 26u);
  EXPECT_EQ(proxy::kReplyBadGateway.size(), 28u);
  EXPECT_EQ(proxy::kReplyEstablished.size(), 39u);
}

// The seven members in their order, then whether it was refused: decided
// by the proxy from its own status, never by what a client wrote.
TEST(ProxyText, NetEventJsonHasItsMembersInOrder) {
  proxy::NetEvent e{1700000000123, "CONNECT", "api.example.com", 443, 5120, true, "tunnel"};
  // Comparing the dump as one string makes the member order and the lack of spaces part of the
  // check.
  EXPECT_EQ(proxy::to_json(e).dump(),
            R"({"ts_ms":1700000000123,"method":"CONNECT","host":"api.example.com","port":443,)"
            R"("bytes":5120,"expected":true,"status":"tunnel","refused":false})");
  for (std::string_view status : {proxy::kStatusOpen, proxy::kStatusTunnel})
    EXPECT_FALSE(proxy::to_json({0, "CONNECT", "h", 443, 0, false, std::string(status)})["refused"]);
  // The method ends in a two-byte UTF-8 letter that looks like a T, and expected is true; neither
  // may sway the verdict. A new refusing status has to be added here by hand.
  for (std::string_view status :
       {proxy::kStatusAuthMissing, proxy::kStatusAuthInvalid, proxy::kStatusBlocked, proxy::kStatusPlainRefused,
        proxy::kStatusTooManyLookups, proxy::kStatusLookupRate, proxy::kStatusLookupFailed,
        proxy::kStatusConnectFailed, proxy::kStatusShareFull, proxy::kStatusDestinationFull})
    EXPECT_TRUE(proxy::to_json({0, "CONNEC\xd0\xa2", "h", 443, 0, true, std::string(status)})["refused"]) << status;
  auto now = proxy::now_ms();
  // The bounds pin the unit: a clock in seconds would fall far below the lower one, one in
  // microseconds far above the upper.
  EXPECT_GT(now, 1600000000000u);
  EXPECT_LT(now, 4102444800000u);
}

// --- Request heads -------------------------------------------------------

TEST(ProxyHead, ScannerFindsTheBlankLineAfterTheRequestLine) {
  // length runs through the LF of the blank line: 24 + 9 + 2 = 35 in the first row, without "TLS".
  // Lines end at LF and the CRs before it are dropped, so a trailing CR alone is not yet a blank
  // line.
  struct Row {
    std::string in;
    HeadEnd::Kind kind;
    size_t length;
  } rows[] = {
      {"CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\nTLS", HeadEnd::kFound, 35},
      {"GET / HTTP/1.1\n\nrest", HeadEnd::kFound, 16},
      {"\r\n\r\n", HeadEnd::kFound, 4},          // the first line is the request line, even empty
      {"GET / HTTP/1.1\r\n\r\r\n", HeadEnd::kFound, 19},  // "\r\r\n" strips to empty
      {"GET / HTTP/1.1\r\nA: b\r\r\n", HeadEnd::kNeedMore, 0},
      {"GET / HTTP/1.1\r\nA: b\r\n", HeadEnd::kNeedMore, 0},
      {"GET / HTTP/1.1\r\n\r", HeadEnd::kNeedMore, 0},
      {"", HeadEnd::kNeedMore, 0},
  };
  for (const auto& r : rows) {
    ProxyHeadScanner s;
    HeadEnd end = s.scan(r.in);
    EXPECT_EQ(end.kind, r.kind) << r.in;
    EXPECT_EQ(end.length, r.length) << r.in;
  }
}

TEST(ProxyHead, ScannerGivesTheSameAnswerByteByByte) {
  std::string in = "CONNECT a:443 HTTP/1.1\r\nX: y\r\n\r\n\x16\x03\x01";
  ProxyHeadScanner s;
  // The loop reads kind before the first scan, so a default HeadEnd has to mean need-more.
  HeadEnd end;
  size_t fed = 0;
  while (fed < in.size() && end.kind == HeadEnd::kNeedMore) end = s.scan(std::string_view(in).substr(0, ++fed));
  EXPECT_EQ(end.kind, HeadEnd::kFound);
  EXPECT_EQ(end.length, in.size() - 3);
  EXPECT_EQ(fed, end.length);  // found as soon as its last byte arrived
}

TEST(ProxyHead, ScannerCapsTheHeadWhileReading) {
  const std::string line = "CONNECT a:443 HTTP/1.1\r\n";
  const std::string end = "\r\n";
  // A head of exactly the cap passes; one byte more does not.
  std::string pad_header = "X: ";
  // Solves for the padding: 24 bytes of request line, 3 of header name and two line endings of 2
  // leave the cap minus 31 for the 'a's.
  std::string exact = line + pad_header + std::string(kMaxProxyHeadBytes - line.size() - pad_header.size() - 2 - 2, 'a') +
                      "\r\n" + end;
  ASSERT_EQ(exact.size(), kMaxProxyHeadBytes);
  ProxyHeadScanner ok;
  EXPECT_EQ(ok.scan(exact).kind, HeadEnd::kFound);
  // One more 'a' than above. The blank line is in the buffer, yet the size decides.
  std::string over = line + pad_header + std::string(exact.size() - line.size() - pad_header.size() - 4 + 1, 'a') + "\r\n" + end;
  ProxyHeadScanner too_long;
  EXPECT_EQ(too_long.scan(over).kind, HeadEnd::kTooLarge);
  // A line that never ends is refused once it passes the cap, not when it ends.
  ProxyHeadScanner endless;
  std::string flood = line + "X: ";
  HeadEnd r;
  // The second condition ends the loop if no refusal comes, so a broken cap fails the test instead
  // of hanging it.
  while (r.kind == HeadEnd::kNeedMore && flood.size() < 4 * kMaxProxyHeadBytes) {
    flood.append(1000, 'a');
    r = endless.scan(flood);
  }
  EXPECT_EQ(r.kind, HeadEnd::kTooLarge);
  EXPECT_LE(flood.size(), kMaxProxyHeadBytes + 1000);
}

TEST(ProxyHead, ParsesRequestLineAndHeaders) {
  // Runs of white space separate the fields of the request line, and what follows the third is
  // ignored. Header names are trimmed, a line without a colon is skipped, and the blank line ends
  // the parse.
  auto req = parse_proxy_head(
      "connect  example.com:443\tHTTP/1.1 extra\r\r\n"
      "Proxy-Authorization:  Basic abc= \r\n"
      "PROXY-authorization: second\r\n"
      "no colon here\r\n"
      " Host :\xC2\xA0h\xC2\xA0\n"
      "Empty:\r\n"
      "\r\n"
      "After: blank\r\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "connect");
  EXPECT_EQ(req->target, "example.com:443");
  ASSERT_EQ(req->headers.size(), 4u);
  EXPECT_EQ(*req->first("proxy-authorization"), "Basic abc=");
  EXPECT_EQ(req->headers[1].second, "second");
  EXPECT_EQ(*req->first("host"), "h");  // Unicode white space trimmed
  // An empty value is a pointer to an empty string and an absent header is nullptr, so test the
  // pointer before reading it.
  EXPECT_EQ(*req->first("empty"), "");
  EXPECT_EQ(req->first("after"), nullptr);
}

TEST(ProxyHead, PartialAndOddHeads) {
  // Some literals break before B because a \x escape takes in every hex digit after it: \x83B
  // would be one number.
  struct Row {
    std::string in;
    std::string method, target;
    size_t headers;
  } rows[] = {
      {"", "", "", 0},                                 // the client closed at once
      {"GET", "GET", "", 0},                           // closed mid-line
      {"GET /x HTTP/1.1\r\nHost: a", "GET", "/x", 1},  // closed in a header line
      {"  \r\n", "", "", 0},
      {"A\xE2\x80\x83" "B C\r\n\r\n", "A", "B", 0},    // em space separates
      {"A\xE2\x80\x8B" "B C\r\n\r\n", "A\xE2\x80\x8B" "B", "C", 0},  // zero-width space does not
  };
  for (const auto& r : rows) {
    auto req = parse_proxy_head(r.in);
    // A head that was cut off still parses, with its missing parts empty; the two cases after the
    // loop, which are not valid UTF-8, give no result.
    ASSERT_TRUE(req) << r.in;
    EXPECT_EQ(req->method, r.method) << r.in;
    EXPECT_EQ(req->target, r.target) << r.in;
    EXPECT_EQ(req->headers.size(), r.headers) << r.in;
  }
  EXPECT_FALSE(parse_proxy_head("GET / HTTP/1.1\r\nX: \xff\r\n\r\n"));
  EXPECT_FALSE(parse_proxy_head("G\xc3 / HTTP/1.1\r\n\r\n"));
}

// --- The bridge's head rewrite --------------------------------------------

struct Rewritten {
  BridgeScan::Kind kind;
  std::string head;
  size_t consumed = 0;
};

// Feeds one rewriter either in a single call or with prefixes that grow by a byte, stopping at the
// first verdict. The head is fetched after kDone only.
Rewritten rewrite(const std::string& in, bool byte_by_byte = false) {
  BridgeHeadRewriter r("Basic TOKEN");
  BridgeScan s;
  if (byte_by_byte) {
    for (size_t n = 1; n <= in.size() && s.kind == BridgeScan::kNeedMore; ++n) s = r.scan(std::string_view(in).substr(0, n));
  } else {
    s = r.scan(in);
  }
  return {s.kind, s.kind == BridgeScan::kDone ? r.head() : "", s.consumed};
}

// The new credentials go last, right before the blank line, and lines that came with a bare LF
// leave with CRLF.
TEST(BridgeHead, RewritesCredentialsAndLineEndings) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n",
       "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\nProxy-Authorization: Basic TOKEN\r\n\r\n"},
      // The client's own credentials go, in any letter case.
      {"CONNECT a:443 HTTP/1.1\nPROXY-AUTHORIZATION: Basic evil\nproxy-authorization:x\nX-Keep: 1\n"
       "Proxy-Authentication: no\n\n",
       "CONNECT a:443 HTTP/1.1\r\nX-Keep: 1\r\nProxy-Authentication: no\r\n"
       "Proxy-Authorization: Basic TOKEN\r\n\r\n"},
      // Not exactly the name with the colon right after: forwarded as it came.
      {"GET / HTTP/1.1\r\nProxy-Authorization : keep\r\nProxy-Authorizations: keep\r\n\r\n",
       "GET / HTTP/1.1\r\nProxy-Authorization : keep\r\nProxy-Authorizations: keep\r\n"
       "Proxy-Authorization: Basic TOKEN\r\n\r\n"},
      // Header names keep their case; CRs before LF are stripped.
      {"GET / HTTP/1.1\r\r\nx-MiXeD: v\r\n\r\n", "GET / HTTP/1.1\r\nx-MiXeD: v\r\nProxy-Authorization: Basic TOKEN\r\n\r\n"},
  };
  for (const auto& r : rows) {
    for (bool slow : {false, true}) {
      Rewritten got = rewrite(r.in, slow);
      ASSERT_EQ(got.kind, BridgeScan::kDone) << r.in;
      EXPECT_EQ(got.head, r.out) << r.in;
      // consumed counts input bytes, not output: the first row takes in 39 and produces 73.
      EXPECT_EQ(got.consumed, r.in.size()) << r.in;
    }
  }
}

TEST(BridgeHead, RefusesEmptyRequestLineInvalidTextAndIncompleteHeads) {
  // The rewriter refuses an empty request line, which the scanner tested above accepts.
  EXPECT_EQ(rewrite("\r\nHost: a\r\n\r\n").kind, BridgeScan::kRefuse);
  EXPECT_EQ(rewrite("GET / HTTP/1.1\r\nX: \xc3\x28\r\n\r\n").kind, BridgeScan::kRefuse);
  EXPECT_EQ(rewrite("GET / HTTP/1.1\r\nHost: a\r\n").kind, BridgeScan::kNeedMore);
  // Early data after the head is left for the caller.
  Rewritten r = rewrite("CONNECT a:1 HTTP/1.1\r\n\r\n\x16\x03");
  EXPECT_EQ(r.kind, BridgeScan::kDone);
  EXPECT_EQ(r.consumed, 24u);
}

TEST(BridgeHead, CapCountsRequestLineWithoutEndingAndHeaderLinesWithTheirs) {
  // request line (stripped) + header lines with endings + blank line.
  const std::string request = "GET / HTTP/1.1";
  // For 65536 the pad is 65536 - 14 - 2 - 5 = 65515. The string itself is 65538 bytes long,
  // because the request line's CRLF is not counted.
  auto head_of = [&](size_t counted) {
    size_t pad = counted - request.size() - 2 /* blank line */ - 5 /* "X: " + CRLF */;
    return request + "\r\nX: " + std::string(pad, 'a') + "\r\n\r\n";
  };
  EXPECT_EQ(rewrite(head_of(65536)).kind, BridgeScan::kDone);
  EXPECT_EQ(rewrite(head_of(65537)).kind, BridgeScan::kRefuse);
  // The cap holds while a line is still arriving.
  BridgeHeadRewriter endless("Basic TOKEN");
  std::string flood = request + "\r\nX: ";
  BridgeScan s;
  while (s.kind == BridgeScan::kNeedMore && flood.size() < 4 * kMaxBridgeHeadBytes) {
    flood.append(1000, 'a');
    s = endless.scan(flood);
  }
  EXPECT_EQ(s.kind, BridgeScan::kRefuse);
  EXPECT_LE(flood.size(), kMaxBridgeHeadBytes + 1000);
  BridgeHeadRewriter endless_request("Basic TOKEN");
  // The cap also holds for a request line whose ending has not arrived.
  EXPECT_EQ(endless_request.scan(std::string(kMaxBridgeHeadBytes + 1, 'G')).kind, BridgeScan::kRefuse);
}

}  // namespace
}  // namespace holvik::network
