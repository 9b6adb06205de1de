/*
 * Checks the parts of the update logic that need no server: version order, the built-in settings,
 * signatures and manifests. The signature tests use keys and files the minisign tool makes during
 * the run, while the manifest tests get by with text that merely has the shape of a signature
 * file. Refused signatures and manifests are compared by their full message, so a new wording in
 * the parsers needs the same change here. The tests share no state.
 */
#include <gtest/gtest.h>

#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/settings.hpp"
#include "update/version.hpp"
#include "signing_key.hpp"

namespace holvik::update {
namespace {

using testing::SigningKey;

TEST(UpdateVersion, PrecedenceFollowsSemanticVersioning) {
  // Each list is in strictly ascending order.
  const std::vector<std::string> ascending = {
      "0.0.3-alpha", "0.0.3-alpha.1", "0.0.3-alpha.2",  "0.0.3-alpha.10", "0.0.3-alpha.beta",
      "0.0.3-beta",  "0.0.3-rc.1",    "0.0.3",          "0.0.4-alpha",    "0.0.4",
      "0.1.0",       "1.0.0",         "1.0.10",         "10.0.0",
  };
  // Compares each version with all later ones in both directions, so an order that holds just
  // between neighbours fails too. In the list, alpha.2 before alpha.10 shows that numeric parts
  // compare as numbers, alpha.10 before alpha.beta that a number ranks below a word, and
  // 0.0.3-rc.1 before 0.0.3 that a pre-release comes before its release.
  for (size_t i = 0; i < ascending.size(); ++i) {
    auto a = parse_version(ascending[i]);
    ASSERT_TRUE(a) << ascending[i];
    EXPECT_EQ(compare(*a, *a), 0);
    for (size_t j = i + 1; j < ascending.size(); ++j) {
      auto b = parse_version(ascending[j]);
      EXPECT_LT(compare(*a, *b), 0) << ascending[i] << " < " << ascending[j];
      EXPECT_GT(compare(*b, *a), 0) << ascending[j] << " > " << ascending[i];
    }
  }
  EXPECT_EQ(compare(*parse_version("1.2.3+build.5"), *parse_version("1.2.3")), 0);
  // Besides missing or extra parts these cover leading zeros (01.2.3 and 1.2.3-01), empty
  // identifiers, stray spaces and a 20-digit number that does not fit in 64 bits, which has to be
  // refused rather than wrap around.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3-a_b", "1.2.3+", " 1.2.3", "1.2.3 ", "1.-2.3", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateSettings, BuiltInKeyParsesAndEndpointEndsWithTheVersion) {
  EXPECT_EQ(kPublicKey.size(), 152u);
  EXPECT_TRUE(parse_public_key_config(kPublicKey).ok());
  // The endpoint is a template with {{...}} placeholders. After filling, none may be left, the
  // target has to be a path segment of its own after /updates/, and the text from the last slash
  // on has to be the version with .json.
  std::string url = fill_endpoint(kEndpoint, kTarget, "0.0.3-alpha");
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_EQ(url.substr(url.rfind('/')), "/0.0.3-alpha.json");
  EXPECT_EQ(url.find("{{"), std::string::npos);
  EXPECT_NE(url.find(std::string("/updates/") + std::string(kTarget) + "/"), std::string::npos);
}

TEST(UpdateSignature, VerifiesMinisignOutputAndRefusesEveryAlteration) {
  SigningKey key, other;
  auto pub = parse_public_key_config(key.config_text());
  ASSERT_TRUE(pub.ok()) << pub.error();
  EXPECT_TRUE(parse_public_key_line(key.key_line()).ok());
  const std::string data = "package bytes\n\x01\x02";
  const std::string comment = "timestamp:1 version:0.0.4 target:linux-x86_64";
  // Both signature formats minisign can write have to pass. verify answers the trusted comment,
  // and check_binding then reads the version and target from that answer, not from the raw file.
  for (bool legacy : {false, true}) {
    std::string sig = key.sign(data, comment, legacy);
    auto ok = verify(*pub, sig, data);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok.value(), comment);
    EXPECT_TRUE(check_binding(ok.value(), "0.0.4", "linux-x86_64").ok());
  }
  std::string sig = key.sign(data, comment);
  // Swaps five characters for five, so the file keeps its shape and still parses; what fails is
  // the signature that covers the trusted comment.
  std::string forged_comment = sig;
  forged_comment.replace(forged_comment.find("0.0.4"), 5, "0.0.9");
  struct Case {
    const char* name;
    std::string sig, data;
    std::string error;
  };
  // Each case spoils one thing and leaves the rest genuine, so the message shows which check
  // caught it. A signature by the other key is told apart from altered data, and half a file
  // counts as no signature file.
  const Case cases[] = {
      {"other data", sig, data + "x", "signature verification failed"},
      {"other key", other.sign(data, comment), data, "signature: made with a different key"},
      {"edited trusted comment", forged_comment, data, "trusted comment verification failed"},
      {"not a signature", "hello", data, "signature: not a minisign signature file"},
      {"truncated", sig.substr(0, sig.size() / 2), data, "signature: not a minisign signature file"},
  };
  for (const auto& c : cases) {
    auto r = verify(*pub, c.sig, c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(UpdateSignature, BindingNeedsTheExactVersionAndTargetTokens) {
  EXPECT_TRUE(check_binding("version:0.0.4 target:linux-x86_64", "0.0.4", "linux-x86_64").ok());
  EXPECT_TRUE(check_binding("target:linux-x86_64\tfile:x version:0.0.4", "0.0.4", "linux-x86_64").ok());
  // A plain substring search would accept version:0.0.40 and xversion:0.0.4, as both contain
  // version:0.0.4. Tokens therefore have to match whole, and both of them have to be there; their
  // order, a tab between them and extra tokens do not matter, as the accepted lines above show.
  for (const char* comment : {"version:0.0.3 target:linux-x86_64", "version:0.0.40 target:linux-x86_64",
                              "xversion:0.0.4 target:linux-x86_64", "version:0.0.4", "target:linux-x86_64",
                              "version:0.0.4 target:linux-aarch64", "timestamp:1 file:holvik hashed", ""})
    EXPECT_FALSE(check_binding(comment, "0.0.4", "linux-x86_64").ok()) << comment;
}

TEST(UpdateManifest, OffersOnlyStrictlyNewerVersions) {
  // The signature here is Base64 of four lines in the layout of a signature file, with no real
  // signature in them. That is enough because read_manifest decodes the text and does not verify
  // it.
  auto manifest = [](const std::string& version, const std::string& extra = "") {
    return R"({"version":")" + version + R"(","url":"https://h/p","signature":")" +
           SigningKey::base64("untrusted comment: x\nAAAA\ntrusted comment: y\nBBBB\n") + "\"" + extra + "}";
  };
  auto newer = read_manifest(manifest("0.0.4", R"(,"notes":"fixes","pub_date":"2026-01-01T00:00:00Z")"),
                             "0.0.3-alpha");
  ASSERT_TRUE(newer.ok()) << newer.error();
  ASSERT_TRUE(newer.value());
  EXPECT_EQ(newer.value()->version, "0.0.4");
  EXPECT_EQ(newer.value()->notes, "fixes");
  EXPECT_EQ(newer.value()->url, "https://h/p");
  EXPECT_EQ(newer.value()->signature_file.rfind("untrusted comment: x\n", 0), 0u);
  // A null note reads as no note. The version also shows that the release 0.0.3 is newer than
  // 0.0.3-alpha.
  auto no_notes = read_manifest(manifest("0.0.3", R"(,"notes":null)"), "0.0.3-alpha");
  ASSERT_TRUE(no_notes.ok() && no_notes.value());
  EXPECT_FALSE(no_notes.value()->notes);
  // Nothing newer is a success that holds no value, not an error. 0.0.3-alph is older because it
  // is a prefix of alpha, and 0.0.3-1 because a number ranks below a word.
  for (const char* same_or_older : {"0.0.3-alpha", "0.0.2", "0.0.3-alph", "0.0.3-1"}) {
    auto r = read_manifest(manifest(same_or_older), "0.0.3-alpha");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r.value()) << same_or_older;
  }
  // Build metadata does not make a version newer.
  auto rebuilt = read_manifest(manifest("0.0.3-alpha+2"), "0.0.3-alpha");
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_FALSE(rebuilt.value());
}

TEST(UpdateManifest, RefusesMalformedManifests) {
  const std::string sig = SigningKey::base64("untrusted comment: x\nA\ntrusted comment: y\nB\n");
  struct Case {
    std::string body, error;
  };
  // Columns count from 1: in {"version":4} the 4 is the 12th character, and a missing field is
  // reported at the closing brace, the 21st in the url example. The last body has
  // kMaxManifestBytes of padding alone, so it is over the limit whatever that limit is.
  const Case cases[] = {
      {"", "manifest: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"[1]", "manifest: invalid type: sequence, expected struct Manifest at line 1 column 3"},
      {R"({"url":"https://h/p"})", "manifest: missing field `version` at line 1 column 21"},
      {R"({"version":4})", "manifest: invalid type: integer `4`, expected a string at line 1 column 12"},
      {R"({"version":"0.0.4","version":"0.0.9"})", "manifest: duplicate field `version` at line 1 column 36"},
      {R"({"version":"0.0.4"} x)", "manifest: parse error at line 1, column 21: syntax error while parsing value - "
                                   "invalid literal; last read: '\"0.0.4\"} x'; expected end of input"},
      {R"({"version":"latest"})", "manifest: `latest` is not a semantic version"},
      {R"({"version":"0.0.4","signature":")" + sig + "\"}", "manifest: no package address (`url`)"},
      {R"({"version":"0.0.4","url":"http://h/p","signature":")" + sig + "\"}",
       "manifest: the package address must be https://"},
      {R"({"version":"0.0.4","url":"https://h/p"})", "manifest: no `signature`"},
      {R"({"version":"0.0.4","url":"https://h/p","signature":"@@@"})", "manifest: `signature`: invalid base64"},
      {R"({"version":"0.0.4","url":"https://h/p","notes":7,"signature":")" + sig + "\"}",
       "manifest: invalid type: integer `7`, expected a string at line 1 column 48"},
      {"{\"version\":\"0.0.4\",\"pad\":\"" + std::string(kMaxManifestBytes, 'x') + "\"}", "manifest too large"},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.body, "0.0.3-alpha");
    // Cuts the body to 80 characters so that a failure of the oversized case does not flood the
    // log.
    ASSERT_FALSE(r.ok()) << c.body.substr(0, 80);
    EXPECT_EQ(r.error(), c.error) << c.body.substr(0, 80);
  }
}

}  // namespace
}  // namespace holvik::update
