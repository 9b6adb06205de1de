/*
 * Turns a web tool's address into something a browser can open from a private file. loopback_url
 * pins the host to one address family, redirect_page wraps an address in a small HTML page, and
 * PageFile holds the folder where that page is written. PageFile::make creates only the folder, so
 * write must succeed before file() names anything worth opening. The PageFile has to stay alive
 * until the browser has read the page, because its destructor removes both file and folder.
 */
#include "launcher/web_page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "process/find.hpp"
#include "process/spawn.hpp"
#include "sandbox/dbus_proxy.hpp"
#include "util/format.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoopbackNames[] = {"localhost", "127.0.0.1", "[::1]", "ip6-localhost"};

// Folds ASCII letters only, whatever the locale, so "HTTP" and "LocalHost" compare equal to the
// lower-case names used here.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::string> loopback_url(std::string_view url, Loopback family) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const size_t host_start = scheme_end + 3;
  // The authority ends at the path, query or fragment; user information
  // ("user@") is not a loopback address's.
  size_t authority_end = url.find_first_of("/?#", host_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(host_start, authority_end - host_start);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  // A bracketed IPv6 host has colons of its own, so its end is the closing bracket rather than the
  // first colon: "[::1]:80" gives index 4, moved to 5 below to keep the bracket in the host.
  size_t host_end = authority.starts_with('[') ? authority.find(']') : authority.find(':');
  if (authority.starts_with('[')) {
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  }
  if (host_end == std::string_view::npos) host_end = authority.size();
  const std::string host = lower(authority.substr(0, host_end));
  bool loopback = false;
  // The whole host must match, so a longer name that merely begins with "localhost" is refused.
  for (auto name : kLoopbackNames) loopback = loopback || host == name;
  if (!loopback) return std::nullopt;
  std::string out(url.substr(0, host_start));
  out += family == Loopback::V4 ? "127.0.0.1" : "[::1]";
  out += url.substr(host_start + host_end);
  return out;
}

// Without a query or fragment the search gives npos, and substr then keeps the whole URL.
std::string page_label(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// Each character is escaped once in a single pass, so an ampersand added by an escape is not
// escaped again. Both quote kinds are covered, so the address cannot end the attribute it stands
// in.
std::string redirect_page(std::string_view url) {
  std::string attr;
  for (char c : url) {
    switch (c) {
      case '&': attr += "&amp;"; break;
      case '"': attr += "&quot;"; break;
      case '\'': attr += "&#39;"; break;
      case '<': attr += "&lt;"; break;
      case '>': attr += "&gt;"; break;
      default: attr += c;
    }
  }
  return util::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={}\">\n<title>Opening the tool's page</title></head>\n"
      "<body><p>Opening the tool's page. If nothing happens, <a href=\"{}\">follow this link</a>.</p></body>"
      "</html>\n",
      attr, attr);
}

PageFile& PageFile::operator=(PageFile&& o) noexcept {
  if (this != &o) {
    // The old folder moves into a temporary whose destructor removes it from disk at the end of
    // this block. Overwriting folder_ directly would leave the old page behind.
    PageFile gone(std::move(*this));
    folder_ = std::exchange(o.folder_, {});
  }
  return *this;
}

PageFile::~PageFile() {
  // A default-made or moved-from object owns nothing. Without this check file() would be the
  // relative "open.html", and the unlink would act on the working directory.
  if (folder_.empty()) return;
  (void)::unlink(file().c_str());
  (void)::rmdir(folder_.c_str());
}

util::Result<PageFile> PageFile::make(const fs::path& runtime_dir, const util::Uuid& session) {
  fs::path folder = runtime_dir / util::format("holvik-page-{}", session.hyphenated());
  auto made = sandbox::dbus_proxy::make_private_folder(folder, "page folder");
  if (!made.ok()) return util::err(made.error());
  // The object takes the folder only after it was made, so a failed make never deletes a folder
  // that was already there.
  PageFile page;
  page.folder_ = std::move(folder);
  return page;
}

util::Status PageFile::write(std::string_view url) const {
  const std::string text = redirect_page(url);
  const std::string name = util::lossy_utf8(file().native());
  util::UniqueFd dir(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return util::err(util::format("write {}: {}", name, util::os_error_text(errno)));
  // The folder is ours alone (0700): the file is replaced, never followed.
  (void)::unlinkat(dir.get(), "open.html", 0);
  // O_EXCL accepts only a newly created file, so the 0600 mode applies from its first byte. Going
  // through the open folder descriptor keeps removal and creation in the same folder even if its
  // path changes.
  util::UniqueFd fd(::openat(dir.get(), "open.html", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return util::err(util::format("write {}: {}", name, util::os_error_text(errno)));
  size_t done = 0;
  // A write may take only part of the text, so the loop continues from done. An interrupted call
  // is repeated; zero counts as failure, which keeps the loop from spinning.
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::err(util::format("write {}: {}", name, util::os_error_text(errno)));
    done += static_cast<size_t>(n);
  }
  return {};
}

fs::path page_runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return dir && *dir == '/' ? fs::path(dir) : fs::path("/tmp");
}

bool open_file_in_browser(const fs::path& file) {
  auto opener = process::find_on_path("xdg-open", util::env_or_empty("PATH"));
  if (!opener) return false;
  process::Spec spec{{opener->native(), "file://" + file.native()}, process::current_environment(), {{0, 0}, {1, 1}, {2, 2}}};
  auto child = process::spawn(spec);
  if (!child.ok()) return false;
  // Not waited for: reaped on the blocking pool so it leaves no zombie.
  auto owned = std::make_shared<process::ChildProcess>(std::move(child).value());
  asio::post(util::runtime::blocking(), [owned] { (void)owned->wait(); });
  // True means that the opener was started, not that a page appeared; its exit status is dropped.
  return true;
}

}  // namespace holvik::launcher
