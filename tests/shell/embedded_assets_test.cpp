// The page files as built into the executable, and how the scheme handler
// serves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/embedded_assets.hpp"
#include "shell/scheme.hpp"

namespace holvik::shell {
namespace {

// Reads a file of the source tree as raw bytes, to compare with what was built in. The check is an
// EXPECT because gtest's ASSERT macros need a function returning void. A file that cannot be
// opened therefore fails the test and yields an empty string.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(HOLVIK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page's script modules as they are in the source tree, in name order.
std::vector<std::string> script_modules() {
  std::vector<std::string> keys;
  // Only files directly in web/js are seen, as this iterator does not descend into subfolders. The
  // keys are given the "/js/" prefix that the embedded table uses.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(HOLVIK_SOURCE_DIR) + "/web/js"))
    if (entry.path().extension() == ".js") keys.push_back("/js/" + entry.path().filename().string());
  // Directory iteration has no defined order, while the table is compared index by index.
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(ShellEmbeddedAssets, TableHoldsThePageFilesInOrderAndDecompressesExactly) {
  std::vector<std::pair<std::string, std::string>> expected = {{"/index.html", "text/html"},
                                                               {"/style.css", "text/css"}};
  // Every module on disk is built in: a module left out would fail to load
  // and take the whole page with it.
  const auto modules = script_modules();
  // Stops an empty or wrong folder from passing as a short but matching list.
  ASSERT_GT(modules.size(), 1u);
  for (const auto& key : modules) expected.emplace_back(key, "text/javascript");
  // This has to be fatal: the loop below passes each index up to expected.size() to embedded_info,
  // so the table must have just as many entries.
  ASSERT_EQ(embedded_count(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [key, type] = expected[i];
    SCOPED_TRACE(key);
    EmbeddedInfo info = embedded_info(i);
    EXPECT_EQ(info.key, key);
    // Keys begin with a slash, so "/js/start.js" becomes "web/js/start.js".
    std::string raw = read_source("web" + key);
    auto served = embedded_file(key);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(*served, raw);
    EXPECT_EQ(info.raw_size, raw.size());
    // Holds only if each file is really stored compressed. A file too small to shrink would fail
    // here.
    EXPECT_LT(info.stored_size, info.raw_size);
    EXPECT_EQ(content_type_for(key), type);
    // Every lookup decompresses afresh and gives the same bytes.
    EXPECT_EQ(embedded_file(key), served);
  }
}

// Stripping and lookup are separate steps. The cut falls at whichever of '?' and '#' comes first,
// and embedded_file itself cuts nothing: "/style.css?v=2" is a miss until the caller has stripped
// it.
TEST(ShellEmbeddedAssets, LookupsCutQueryAndFragmentAndKnowOnlyTheirKeys) {
  EXPECT_EQ(strip_query_and_fragment("/style.css?v=2"), "/style.css");
  EXPECT_EQ(strip_query_and_fragment("/style.css#x"), "/style.css");
  EXPECT_EQ(strip_query_and_fragment("/style.css#x?v=2"), "/style.css");
  EXPECT_EQ(strip_query_and_fragment("/style.css"), "/style.css");
  EXPECT_EQ(strip_query_and_fragment("?"), "");
  // Keys match exactly: case, the leading slash and the absence of a trailing one all count, and
  // dot segments are not resolved.
  for (const char* key : {"/nope.js", "", "/", "index.html", "/INDEX.HTML", "/index.html/",
                          "/../index.html", "/style.css?v=2"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(embedded_file(key).has_value());
  }
  // A path with no known type gives an empty string, not a default type.
  EXPECT_EQ(content_type_for("/x.png"), "");
}

TEST(ShellEmbeddedAssets, WindowIconIsTheRawRgbaFile) {
  std::string raw = read_source("assets/icons/holvik-32.rgba");
  // 32 by 32 pixels of four bytes each make 4096 bytes. The size is settled first because the icon
  // comes as a bare pointer without a length, and the comparison below reads raw.size() bytes from
  // it.
  ASSERT_EQ(raw.size(), 32u * 32u * 4u);
  ASSERT_NE(window_icon_rgba(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(window_icon_rgba()), raw.size()), raw);
}

// One request and the answer expected for it. A content type with a null file means success with
// an empty body, as for HEAD.
struct SchemeCase {
  const char* method;
  const char* uri;
  int status;
  const char* content_type;  // nullptr: the plain-text error answer
  const char* file;          // the web file whose bytes make the body
};

// The scheme, the host and the path must all match, and a port, user part or longer host name
// makes it another host, answered with 404. An empty method is served like GET. Methods are
// case-sensitive, so "get" is refused with 405 just as POST is.
TEST(ShellScheme, AnswersOnlyOurHostWithTheEmbeddedFiles) {
  const SchemeCase cases[] = {
      {"GET", "holvik://localhost/index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"", "holvik://localhost/js/start.js", 200, "text/javascript; charset=utf-8", "js/start.js"},
      {"GET", "holvik://localhost/js/markup.js?v=2", 200, "text/javascript; charset=utf-8", "js/markup.js"},
      {"GET", "holvik://localhost/style.css?v=2", 200, "text/css; charset=utf-8", "style.css"},
      {"GET", "holvik://localhost/style.css#x", 200, "text/css; charset=utf-8", "style.css"},
      {"HEAD", "holvik://localhost/style.css", 200, "text/css; charset=utf-8", nullptr},
      {"GET", "holvik://localhost/nope.js", 404, nullptr, nullptr},
      {"GET", "holvik://localhost/", 404, nullptr, nullptr},
      {"GET", "holvik://localhost", 404, nullptr, nullptr},
      {"GET", "holvik://localhost:8080/index.html", 404, nullptr, nullptr},
      {"GET", "holvik://localhost.evil/index.html", 404, nullptr, nullptr},
      {"GET", "holvik://user@localhost/index.html", 404, nullptr, nullptr},
      {"GET", "holvik://other/index.html", 404, nullptr, nullptr},
      {"GET", "https://localhost/index.html", 404, nullptr, nullptr},
      {"GET", "holvik://localhost/./index.html", 404, nullptr, nullptr},
      {"GET", "holvik://localhost/js/", 404, nullptr, nullptr},
      {"GET", "holvik://localhost/js", 404, nullptr, nullptr},
      {"GET", "holvik://localhost/start.js", 404, nullptr, nullptr},
      {"GET", "holvik://localhost/js/../style.css", 404, nullptr, nullptr},
      {"GET", "holvik://localhost/js/./start.js", 404, nullptr, nullptr},
      {"GET", "holvik://localhost/js/index.html", 404, nullptr, nullptr},
      {"POST", "holvik://localhost/index.html", 405, nullptr, nullptr},
      {"PUT", "holvik://localhost/js/start.js", 405, nullptr, nullptr},
      {"get", "holvik://localhost/js/start.js", 405, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same checks.
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    SchemeAnswer a = answer_scheme_request(c.method, c.uri);
    EXPECT_EQ(a.status, c.status);
    if (c.content_type) {
      // The handler adds the charset itself: content_type_for gives just "text/css" for the same
      // file.
      EXPECT_EQ(a.content_type, c.content_type);
      EXPECT_EQ(a.body, c.file ? read_source(std::string("web/") + c.file) : std::string());
    } else {
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
      EXPECT_FALSE(a.body.empty());
      // Without a '<' the error text cannot open a tag, whatever the request address contained.
      EXPECT_EQ(a.body.find('<'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace holvik::shell
