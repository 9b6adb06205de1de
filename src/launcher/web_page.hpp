#pragma once
// A web tool's page, handed to the user's browser.
//
// Its address carries the session's token: whoever receives one request
// with it runs code in the session's sandbox. So:
//   - the page is opened at the loopback address the sandbox listens on
//     (127.0.0.1, else [::1]), never at "localhost", which a browser may
//     resolve to the other family, where any program can listen on the
//     same port (port_owner.hpp checks every listener of that address);
//   - no command line carries the token: a process's command line is
//     readable by every local user. The browser gets the path of a private
//     file (mode 0600, in a 0700 folder of the session's in the user's
//     runtime directory) that redirects to the address, as the notebook's
//     own launcher does;
//   - the page's view shows the address without its query (the token).
// A template whose host is not this machine's loopback is not opened: the
// listener check proves nothing about another machine.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/port_owner.hpp"
#include "util/result.hpp"
#include "util/uuid.hpp"

namespace holvik::launcher {

// The URL with its host replaced by the literal of `family` ("127.0.0.1",
// "[::1]"), or nothing when its host is not a loopback name ("localhost",
// "127.0.0.1", "[::1]", "ip6-localhost") or it is not http(s).
std::optional<std::string> loopback_url(std::string_view url, Loopback family);

// What the session chip shows: the URL up to its query or fragment.
std::string page_label(std::string_view url);

// The redirecting page: `url` appears only as HTML attribute text.
std::string redirect_page(std::string_view url);

// The session's page file: made fresh (its folder must not exist yet),
// written once per address, removed with its folder when dropped.
class PageFile {
 public:
  PageFile() = default;
  PageFile(PageFile&& o) noexcept : folder_(std::exchange(o.folder_, {})) {}
  PageFile& operator=(PageFile&& o) noexcept;
  ~PageFile();
  // Makes `runtime_dir`/holvik-page-<session>/open.html (the folder 0700,
  // the file 0600, neither through a link) holding the redirect to `url`;
  // replaces the file when it is there already.
  static util::Result<PageFile> make(const std::filesystem::path& runtime_dir, const util::Uuid& session);
  util::Status write(std::string_view url) const;
  std::filesystem::path file() const { return folder_ / "open.html"; }
  bool empty() const { return folder_.empty(); }

 private:
  std::filesystem::path folder_;
};

// $XDG_RUNTIME_DIR when absolute, else /tmp.
std::filesystem::path page_runtime_dir();

// Starts xdg-open (found on PATH) with the file's "file://" URL; not waited
// for (reaped on the blocking pool). False when it could not be started.
bool open_file_in_browser(const std::filesystem::path& file);

}  // namespace holvik::launcher
