// Profile validation: each check, its text, and that the first failing
// check in the fixed order is the one reported.
#include <gtest/gtest.h>

#include <functional>

#include "profile/loader.hpp"
#include "profile/pattern.hpp"
#include "profile/yaml.hpp"
#include "util/format.hpp"
#include "profile/profile_fixtures.hpp"

namespace holvik::profile {
namespace {

// Feeds single edits of a valid profile to Profile::validate and compares the resulting text.
// minimal() parses the shared fixture without validating it, a test changes fields directly on
// that copy, outcome() turns the result into "valid" or the error text, and invalid() builds the
// text expected for a field. Editing the object and not the YAML separates these checks from the
// parser; load_from_bytes is then tested for joining the two, parse first. The last test covers
// translate_pattern and compile_pattern, which handle named groups in version patterns.
Profile minimal() {
  auto r = yaml::read_profile(testing::kMinimalYaml);
  EXPECT_TRUE(r.ok());
  return r.value();
}

// One string for both outcomes, so a table row can expect acceptance or an exact error in the same
// column.
std::string outcome(const Profile& p) {
  auto r = p.validate();
  return r.ok() ? "valid" : loader::error_text(r.error());
}

// Holds the common wording of field errors in one place; a change to that wording in the loader
// needs a change here and not in each row.
std::string invalid(std::string_view field, std::string_view reason) {
  return util::format("profile field `{}` failed validation: {}", field, reason);
}

// Blank means blank in Unicode terms: the second blank name is an ideographic space, a tab and a
// no-break space, and is refused like plain spaces. RE2 has no look-behind, so that pattern fails
// to compile, while a named group written as (?<version>...) is accepted.
TEST(ProfileValidation, EachCheckWithItsText) {
  using Edit = std::function<void(Profile&)>;
  // std::function gives the lambdas, each of its own type, one type to share in the array.
  struct Row {
    const char* name;
    Edit edit;
    std::string expected;
  } rows[] = {
      {"minimal", [](Profile&) {}, "valid"},
      {"schema 2", [](Profile& p) { p.schema_version = 2; }, "unsupported schema_version 2; this build expects 1"},
      {"schema 0", [](Profile& p) { p.schema_version = 0; }, "unsupported schema_version 0; this build expects 1"},
      {"blank name", [](Profile& p) { p.name = "   "; }, invalid("name", "empty")},
      {"unicode blank name", [](Profile& p) { p.name = "\xE3\x80\x80\t\xC2\xA0"; }, invalid("name", "empty")},
      {"one letter name", [](Profile& p) { p.name = " x "; }, "valid"},
      {"blank version", [](Profile& p) { p.version = "\n"; }, invalid("version", "empty")},
      {"empty description", [](Profile& p) { p.description = ""; }, "valid"},
      {"no way to find", [](Profile& p) { p.discovery.binary_names.clear(); },
       invalid("discovery",
               "at least one of `binary_names`, `desktop_file`, or `app_bundle_id` must be set so the hub can find the tool")},
      {"desktop file only",
       [](Profile& p) {
         // The binary names must go first, since the minimal profile has one and it would satisfy
         // the check by itself.
         p.discovery.binary_names.clear();
         p.discovery.desktop_file = "x.desktop";
       },
       "valid"},
      {"empty bundle id only",
       [](Profile& p) {
         // An empty string still counts as set: the check asks whether a value is present, not
         // what it holds. The row with one empty binary name passes for the same reason.
         p.discovery.binary_names.clear();
         p.discovery.app_bundle_id = "";
       },
       "valid"},
      {"one empty binary name", [](Profile& p) { p.discovery.binary_names = {""}; }, "valid"},
      {"empty cmd", [](Profile& p) { p.discovery.version_check.cmd.clear(); },
       invalid("discovery.version_check.cmd", "must contain at least one argument")},
      {"cmd of one", [](Profile& p) { p.discovery.version_check.cmd = {"{binary}"}; }, "valid"},
      {"unbalanced pattern", [](Profile& p) { p.discovery.version_check.expected_pattern = "(1\\.[0-9]"; },
       invalid("discovery.version_check.expected_pattern", "invalid regex: missing ): (1\\.[0-9]")},
      {"look-behind", [](Profile& p) { p.discovery.version_check.expected_pattern = "(?<=v)[0-9]+"; },
       invalid("discovery.version_check.expected_pattern", "invalid regex: invalid perl operator: (?<")},
      {"named group", [](Profile& p) { p.discovery.version_check.expected_pattern = "v(?<version>[0-9.]+)"; }, "valid"},
      {"empty pattern", [](Profile& p) { p.discovery.version_check.expected_pattern = ""; }, "valid"},
      {"accepted paths",
       [](Profile& p) {
         // The limits of the path rules. Whatever begins with "{" or "~" is accepted, including an
         // unknown template name. Components are compared as a whole, so ".hidden", "b..c" and
         // "..." pass although "." and ".." do not, and a trailing slash is no empty entry.
         p.fs_policy.reads = {"/usr", "{workspace}", "{home}/.config/x", "~/.cache", "~other/x", "{anything}/x",
                              "/a/.hidden/b..c/...", "/trailing/"};
       },
       "valid"},
      {"relative read", [](Profile& p) { p.fs_policy.reads = {"/usr", "etc/passwd"}; },
       invalid("fs_policy", "path `etc/passwd` must be absolute, a template (`{workspace}` etc.), or start with `~`")},
      {"empty read before bad write",
       [](Profile& p) {
         // Both lists hold an entry to refuse, and the error for the read shows that reads are
         // checked before writes. "/usr" in front shows that the check goes past the first entry.
         p.fs_policy.reads = {"/usr", ""};
         p.fs_policy.writes = {"tmp"};
       },
       invalid("fs_policy", "empty path entry")},
      {"bad write", [](Profile& p) { p.fs_policy.writes = {"./x"}; },
       invalid("fs_policy", "path `./x` must be absolute, a template (`{workspace}` etc.), or start with `~`")},
      {"climbing out of home", [](Profile& p) { p.fs_policy.reads = {"{home}/x/../.ssh"}; },
       invalid("fs_policy", "path `{home}/x/../.ssh` must not contain `.` or `..` components")},
      {"trailing dot-dot", [](Profile& p) { p.fs_policy.writes = {"{workspace}/.."}; },
       invalid("fs_policy", "path `{workspace}/..` must not contain `.` or `..` components")},
      {"tilde dot-dot", [](Profile& p) { p.fs_policy.writes = {"~/../root"}; },
       invalid("fs_policy", "path `~/../root` must not contain `.` or `..` components")},
      {"single dot", [](Profile& p) { p.fs_policy.reads = {"/usr/./lib"}; },
       invalid("fs_policy", "path `/usr/./lib` must not contain `.` or `..` components")},
      {"signature", [](Profile& p) { p.signature = Signature{"ed25519", "k", "s"}; }, "valid"},
      {"capital algorithm", [](Profile& p) { p.signature = Signature{"Ed25519", "", ""}; },
       invalid("signature.algorithm", "unsupported algorithm `Ed25519`; only ed25519")},
      {"padded algorithm", [](Profile& p) { p.signature = Signature{" ed25519", "k", "s"}; },
       invalid("signature.algorithm", "unsupported algorithm ` ed25519`; only ed25519")},
      {"empty key and signature", [](Profile& p) { p.signature = Signature{"ed25519", "", ""}; },
       invalid("signature.public_key_id", "empty")},
      {"empty signature", [](Profile& p) { p.signature = Signature{"ed25519", "k", ""}; },
       invalid("signature.signature", "empty")},
  };
  for (const auto& row : rows) {
    // A new copy for each row, so that one edit cannot affect the next.
    Profile p = minimal();
    row.edit(p);
    EXPECT_EQ(outcome(p), row.expected) << row.name;
  }
}

TEST(ProfileValidation, IdSpelling) {
  // Hyphens may lead, trail or repeat, and a single character or digit is enough. The last id runs
  // through the full set of allowed characters.
  for (const char* id : {"claude-code", "a", "1", "-x", "x-", "a--b", "0123456789abcdefghijklmnopqrstuvwxyz-"}) {
    Profile p = minimal();
    p.id = id;
    EXPECT_EQ(outcome(p), "valid") << id;
  }
  // A lowercase letter outside ASCII is refused as well. With "." and "/" excluded, an id such as
  // "../x" cannot act as a path.
  for (const char* id : {"Claude", "a b", "a_b", "a.b", "a/b", "caf\xC3\xA9", "x\t", "../x"}) {
    Profile p = minimal();
    p.id = id;
    EXPECT_EQ(outcome(p), invalid("id", util::format("`{}` must be lowercase ASCII with `-` separators", id))) << id;
  }
  Profile p = minimal();
  // Empty has a reason of its own, since the spelling message would quote nothing.
  p.id = "";
  EXPECT_EQ(outcome(p), invalid("id", "empty"));
  // The field name is the caller's choice and goes into the error unchanged, so the check can
  // serve ids that belong to something other than a profile.
  auto custom = loader::check_id("entry.id", "X");
  ASSERT_FALSE(custom.ok());
  EXPECT_EQ(loader::error_text(custom.error()),
            invalid("entry.id", "`X` must be lowercase ASCII with `-` separators"));
}

TEST(ProfileValidation, OnlyTheFirstFailureInOrderIsReported) {
  // Each step breaks one more check; the reported one is always the
  // earliest of those broken.
  Profile p = minimal();
  // The steps run from the last check to the first and undo nothing, so nine checks are broken at
  // the end. Had validation stopped at a later one, the text would be that of an earlier step. The
  // empty key and signature stay unreported, because the algorithm is checked before them.
  p.signature = Signature{"rsa", "", ""};
  EXPECT_EQ(outcome(p), invalid("signature.algorithm", "unsupported algorithm `rsa`; only ed25519"));
  p.fs_policy.writes = {"x"};
  EXPECT_EQ(outcome(p), invalid("fs_policy", "path `x` must be absolute, a template (`{workspace}` etc.), or start with `~`"));
  p.discovery.version_check.expected_pattern = "(";
  EXPECT_EQ(outcome(p), invalid("discovery.version_check.expected_pattern", "invalid regex: missing ): ("));
  // The pattern is still "(", yet the empty command is reported, so the command comes before the
  // pattern within version_check.
  p.discovery.version_check.cmd.clear();
  EXPECT_EQ(outcome(p), invalid("discovery.version_check.cmd", "must contain at least one argument"));
  p.discovery.binary_names.clear();
  EXPECT_EQ(outcome(p), invalid("discovery", "at least one of `binary_names`, `desktop_file`, or `app_bundle_id` must "
                                             "be set so the hub can find the tool"));
  p.version = "";
  EXPECT_EQ(outcome(p), invalid("version", "empty"));
  p.name = " ";
  EXPECT_EQ(outcome(p), invalid("name", "empty"));
  p.id = "Bad Id";
  EXPECT_EQ(outcome(p), invalid("id", "`Bad Id` must be lowercase ASCII with `-` separators"));
  // The schema version is checked before the fields, so a profile for another schema gets this
  // message and not complaints about its contents.
  p.schema_version = 2;
  EXPECT_EQ(outcome(p), "unsupported schema_version 2; this build expects 1");
  // Validation reads only: the tier stays as it was.
  p.trust_tier = TrustTier::BuiltIn;
  (void)p.validate();
  // The minimal profile was parsed from text and BuiltIn was set by hand, so this would notice
  // validation putting another tier in its place.
  EXPECT_EQ(p.trust_tier, TrustTier::BuiltIn);
}

TEST(ProfileValidation, LoadFromBytesReadsThenValidates) {
  auto bad_yaml = Profile::load_from_bytes("id: [");
  ASSERT_FALSE(bad_yaml.ok());
  EXPECT_EQ(loader::error_text(bad_yaml.error()).rfind("YAML parse error: ", 0), 0u);
  // Version 2 is unsupported too, but the missing id is reported: parsing has to finish before
  // validation looks at any value.
  auto missing = Profile::load_from_bytes("schema_version: 2\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(loader::error_text(missing.error()), "YAML parse error: missing field `id` at line 1 column 1");
  // A complete profile, so the parser accepts the number 7 and the refusal comes from validation.
  auto schema = Profile::load_from_bytes(testing::with_line("schema_version:", "schema_version: 7"));
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(loader::error_text(schema.error()), "unsupported schema_version 7; this build expects 1");
  auto good = Profile::load_from_bytes(testing::kMinimalYaml);
  ASSERT_TRUE(good.ok());
  // Text loaded this way gets the user tier; the built-in tier has to come from the built-in
  // loader.
  EXPECT_EQ(good.value().trust_tier, TrustTier::UserAuthored);
}

TEST(ProfilePattern, NamedGroupsTranslateOnlyWhereTheyAreGroups) {
  // The character after "(?<" decides: a name makes it a group and gains the P, while "=" and "!"
  // mark a look-behind and are copied. After a backslash or inside a class the parenthesis is a
  // literal, so nothing changes there. The pattern ending in a backslash has no character after it
  // to skip, and comes out as it went in.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"(?<version>[0-9.]+)", "(?P<version>[0-9.]+)"},
      {"a(?<x>b)(?<y>c)", "a(?P<x>b)(?P<y>c)"},
      {"(?P<v>1)", "(?P<v>1)"},
      {"\\(?<v>", "\\(?<v>"},        // an escaped parenthesis, then "?<v>"
      {"[(?<v>]", "[(?<v>]"},        // inside a class
      {"[]a](?<v>x)", "[]a](?P<v>x)"},  // "]" first in a class is a member
      {"[^]](?<v>x)", "[^]](?P<v>x)"},
      {"(?<=a)b", "(?<=a)b"},        // a look-behind stays (and fails to compile)
      {"(?<!a)b", "(?<!a)b"},
      {"trailing\\", "trailing\\"},
  };
  for (const auto& row : rows) EXPECT_EQ(translate_pattern(row.in), row.out) << row.in;

  auto re = compile_pattern("^v(?<version>[0-9]+\\.[0-9]+)");
  ASSERT_TRUE(re.ok()) << re.error();
  std::string version;
  // PartialMatch fills its arguments by group position: "12", the dot and "3" are captured as
  // "12.3", and " build" may follow because the pattern has no end anchor.
  EXPECT_TRUE(RE2::PartialMatch("v12.3 build", *re.value(), &version));
  EXPECT_EQ(version, "12.3");
  // The match above would succeed with an unnamed group as well, so the name is checked
  // separately.
  EXPECT_EQ(re.value()->NamedCapturingGroups().count("version"), 1u);
}

}  // namespace
}  // namespace holvik::profile
