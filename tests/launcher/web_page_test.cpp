// A web tool's page address and the private file the browser is handed.
#include "launcher/web_page.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace holvik::launcher {
namespace {

namespace fs = std::filesystem;

// Only the host is swapped for the literal address of the wanted family; scheme, port, path and
// query stay as written, down to the capitals of "HTTP". An address that already names the other
// family is rewritten too.
TEST(WebPage, TheAddressNamesTheFamilyTheSandboxListensOn) {
  struct Row {
    const char* url;
    Loopback family;
    std::optional<std::string> want;
  } rows[] = {
      {"http://localhost:8888/lab?token=t", Loopback::V4, "http://127.0.0.1:8888/lab?token=t"},
      {"http://localhost:8888/lab?token=t", Loopback::V6, "http://[::1]:8888/lab?token=t"},
      {"HTTP://LocalHost:8888/", Loopback::V4, "HTTP://127.0.0.1:8888/"},
      {"http://[::1]:8888/x", Loopback::V4, "http://127.0.0.1:8888/x"},
      {"https://127.0.0.1/x", Loopback::V6, "https://[::1]/x"},
      {"http://ip6-localhost:80", Loopback::V4, "http://127.0.0.1:80"},
      // Not this machine's loopback, or not a web address: never opened.
      {"http://localhost.evil.example:8888/", Loopback::V4, std::nullopt},
      {"http://attacker@localhost:8888/", Loopback::V4, std::nullopt},
      {"http://192.168.1.2:8888/", Loopback::V4, std::nullopt},
      {"file:///etc/passwd", Loopback::V4, std::nullopt},
      {"localhost:8888", Loopback::V4, std::nullopt},
      {"http://[::1:8888/", Loopback::V4, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(loopback_url(r.url, r.family), r.want) << r.url;
  // The label drops the query and the fragment, so the token in the address does not show up in
  // it.
  EXPECT_EQ(page_label("http://127.0.0.1:8888/lab?token=secret#x"), "http://127.0.0.1:8888/lab");
}

// The quote in the address would end the attribute it is placed in, and the script tag would then
// become markup.
TEST(WebPage, TheRedirectCarriesTheAddressAsTextOnly) {
  std::string page = redirect_page("http://127.0.0.1:1/?a=1&b=\"><script>x</script>'");
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  // The raw quote that ends the expected text is the attribute's own, so the whole escaped address
  // must sit inside it.
  EXPECT_NE(page.find("url=http://127.0.0.1:1/?a=1&amp;b=&quot;&gt;&lt;script&gt;x&lt;/script&gt;&#39;\""),
            std::string::npos)
      << page;
}

TEST(WebPage, ThePageFileIsPrivateFreshAndGoesWithTheSession) {
  testing::TempDir runtime;
  const util::Uuid id = util::Uuid::new_v4();
  // Declared outside the block so that the path can still be checked once the PageFile is gone.
  fs::path file;
  {
    auto made = PageFile::make(runtime.path(), id);
    ASSERT_TRUE(made.ok()) << made.error();
    PageFile page = std::move(made).value();
    ASSERT_TRUE(page.write("http://127.0.0.1:8888/?token=one").ok());
    ASSERT_TRUE(page.write("http://[::1]:8888/?token=one").ok());  // replaced, not appended
    file = page.file();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves the permission bits; st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(redirect_page("http://[::1]:8888/?token=one"), testing::read_all(file));
    // A second page for the same session is refused: the folder is there.
    EXPECT_FALSE(PageFile::make(runtime.path(), id).ok());
  }
  // The end of the block destroyed the PageFile, which must take the folder with it and not just
  // the file.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  // A folder or link planted at the name beforehand is never used.
  const util::Uuid other = util::Uuid::new_v4();
  // The link leads to a real, writable folder, so code that followed it would succeed. Its name
  // has to match the one PageFile::make builds from the id, or the test would prove nothing.
  fs::create_directory_symlink(runtime.path(), runtime / ("holvik-page-" + other.hyphenated()));
  auto planted = PageFile::make(runtime.path(), other);
  ASSERT_FALSE(planted.ok());
  // The text pins the failure to the step that creates the folder, not to some other error.
  EXPECT_NE(planted.error().find("make the page folder"), std::string::npos) << planted.error();
}

}  // namespace
}  // namespace holvik::launcher
