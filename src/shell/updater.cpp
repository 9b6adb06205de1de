/*
 * Turns the update endpoint's answer into an offer, and an offer into a replaced executable.
 * Updater::create checks the key and the endpoint's scheme and sets up one libsoup session, which
 * check and download_and_install both use through Session::get. The caller hands the offer from
 * check to download_and_install, which settles on the file to replace, fetches the package into
 * memory, verifies it and then renames a finished copy over the target. All work runs on the
 * calling thread except the timer in Deadline, which lives as long as one get.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "shell/gobject_ptr.hpp"
#include "update/settings.hpp"
#include "util/format.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"
#include "util/version.hpp"

namespace holvik::shell {
namespace fs = std::filesystem;

namespace {

std::string error_message(GError* e) { return e && e->message ? e->message : "unknown error"; }

// Whole seconds are shown as seconds, the rest exactly: 30000 ms gives "30 s", 1500 ms gives "1500
// ms".
std::string limit_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  return ms % 1000 == 0 ? util::format("{} s", ms / 1000) : util::format("{} ms", ms);
}

// Cancels the operation when the time is up; stops waiting when destroyed.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit] {
          std::unique_lock lock(mutex_);
          // The predicate covers spurious wakeups and a destructor that ran before the wait began.
          // The wait answers false only when the time is up and done_ is still unset.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            // Set under the lock and before the cancel, so whoever sees the operation fail as
            // cancelled finds expired() true.
            expired_ = true;
            g_cancellable_cancel(cancellable);
          }
        }) {}
  // Returns only after the thread has ended; from then on nothing touches the cancellable.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  // Declared last: the mutex, the condition variable and the flags must exist before the thread
  // that uses them starts.
  std::thread thread_;
};

// As many as libsoup itself would follow, and the statuses it follows.
constexpr int kMaxRedirects = 20;
bool followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The final answer of an exchange; the body is filled only for status 200.
struct Response {
  unsigned status = 0;
  std::string body;
};

// One write may take only part of the bytes, so each round drops what was taken and goes on with
// the rest. A result of 0 counts as an I/O error, as repeating it might never end.
util::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::err(std::strerror(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Compares piece by piece, without loading the whole file. A longer file fails the size test,
// which comes first so that memcmp stays within the expected bytes; a shorter one fails at end of
// file. A symbolic link or an unreadable file counts as different.
bool same_bytes_on_disk(const fs::path& path, std::string_view expected) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  std::string buf(64 * 1024, '\0');
  size_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == expected.size();
    if (at + static_cast<size_t>(n) > expected.size() ||
        std::memcmp(expected.data() + at, buf.data(), static_cast<size_t>(n)) != 0)
      return false;
    at += static_cast<size_t>(n);
  }
}

// Writes the new executable beside the old one and renames it over it, so
// the path always holds one complete version.
util::Status replace_executable(const fs::path& target, std::string_view bytes) {
  // The steps below name files relative to this directory's descriptor, so they stay in the same
  // directory even if its path changes meanwhile.
  fs::path dir = target.parent_path(), name = target.filename();
  util::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return util::err(util::format("open {}: {}", dir.string(), std::strerror(errno)));
  struct stat old {};
  if (::fstatat(dirfd.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0)
    return util::err(util::format("{}: {}", target.string(), std::strerror(errno)));
  // The lookup above does not follow links, so a symbolic link at the target is refused here too.
  if (!S_ISREG(old.st_mode)) return util::err(util::format("{} is not a regular file", target.string()));

  // It must lie in the target's directory, as a rename cannot cross file systems. The random part
  // keeps attempts apart, and O_EXCL refuses a name that already exists.
  std::string temp = util::format(".{}.update-{}", name.string(), util::random_token().substr(0, 12));
  util::UniqueFd fd(::openat(dirfd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return util::err(util::format("create {}: {}", (dir / temp).string(), std::strerror(errno)));
  bool renamed = false;
  // Removes the temporary file on each return before the rename. It refers to the local flag, so
  // setting renamed below disarms it.
  struct Cleanup {
    int dir;
    const std::string& temp;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlinkat(dir, temp.c_str(), 0);
    }
  } cleanup{dirfd.get(), temp, renamed};

  if (auto w = write_all(fd.get(), bytes); !w.ok())
    return util::err(util::format("write {}: {}", (dir / temp).string(), w.error()));
  // The old file's permission bits, but never set-id bits and always
  // executable by its owner.
  if (::fchmod(fd.get(), (old.st_mode & 0777) | 0700) != 0 || ::fsync(fd.get()) != 0)
    return util::err(util::format("write {}: {}", (dir / temp).string(), std::strerror(errno)));
  // Linux refuses to execute a file that is still open for writing, so the descriptor is closed
  // before the file takes the target's name.
  fd.reset();
  if (::renameat(dirfd.get(), temp.c_str(), dirfd.get(), name.c_str()) != 0)
    return util::err(util::format("replace {}: {}", target.string(), std::strerror(errno)));
  // From here the new version is in place, so the result of syncing the directory no longer
  // decides success.
  renamed = true;
  (void)::fsync(dirfd.get());
  return {};
}

util::Result<fs::path> running_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink does not report truncation, so a result that fills all 4095 usable bytes is refused
  // as possibly cut off.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1)
    return util::err(util::format("cannot resolve the running executable: {}", std::strerror(errno)));
  std::string path(buf, static_cast<size_t>(n));
  // Linux adds this suffix once the running file has lost its name. After an install over the
  // running executable, a second one in the same process therefore stops here until the restart.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return util::err("the running executable was replaced on disk since start; restart before updating");
  return fs::path(path);
}

}  // namespace

// Defined here so that the header needs no libsoup.
struct Updater::Session {
  GObjectPtr<SoupSession> soup;

  // GET with a time limit over the whole exchange (redirects included) and
  // a cap on the body. Redirects are followed here, not by libsoup, so that
  // a hop to anything but https is refused before a byte is sent to it (the
  // library would send the plaintext request first and let only the final
  // address be checked).
  util::Result<Response> get(const std::string& url, std::chrono::milliseconds limit, size_t cap) {
    GObjectPtr<GCancellable> cancel(g_cancellable_new());
    // Declared after cancel and so destroyed before it: the thread holds the cancellable as a bare
    // pointer and must be joined first.
    Deadline deadline(cancel.get(), limit);
    // Takes ownership of the error. Running out of time surfaces as a cancelled operation, so
    // expired() decides which text the caller sees.
    auto failure = [&](GError* e) -> util::Result<Response> {
      std::string text = deadline.expired() ? util::format("no complete answer within {}", limit_text(limit))
                                            : error_message(e);
      g_clear_error(&e);
      return util::err(util::format("{}: {}", url, text));
    };

    GObjectPtr<SoupMessage> msg(soup_message_new("GET", url.c_str()));
    if (!msg) return util::err(util::format("invalid address {}", url));
    GObjectPtr<GInputStream> in;
    GError* error = nullptr;
    for (int hops = 0;; ++hops) {
      // Needed on each round, because each hop sends a new message.
      soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);
      in.reset(soup_session_send(soup.get(), msg.get(), cancel.get(), &error));
      if (!in) return failure(error);
      const unsigned status = soup_message_get_status(msg.get());
      if (!followed_redirect(status)) break;
      const char* location =
          soup_message_headers_get_one(soup_message_get_response_headers(msg.get()), "Location");
      if (!location) break;  // a 3xx without a place to go is an answer like any other
      (void)g_input_stream_close(in.get(), nullptr, nullptr);
      // The first answer has hops 0, so twenty redirects are followed and the twenty-first is
      // refused.
      if (hops == kMaxRedirects) return util::err(util::format("{}: too many redirects", url));
      // Resolved against the current address, so a Location that is only a path stays on the same
      // host.
      GUri* next =
          g_uri_parse_relative(soup_message_get_uri(msg.get()), location, GUriFlags(SOUP_HTTP_URI_FLAGS), nullptr);
      // A Location that cannot be parsed leaves next null and is refused like a wrong scheme.
      const bool https = next && g_strcmp0(g_uri_get_scheme(next), "https") == 0;
      if (!https) {
        if (next) g_uri_unref(next);
        return util::err(util::format("{}: redirected off https", url));
      }
      // Frees the previous message and with it the header text location points to; only next may
      // be used from here.
      msg.reset(soup_message_new_from_uri("GET", next));
      g_uri_unref(next);
    }

    Response r;
    r.status = soup_message_get_status(msg.get());
    if (r.status != SOUP_STATUS_OK) {
      (void)g_input_stream_close(in.get(), nullptr, nullptr);
      return r;
    }
    SoupMessageHeaders* headers = soup_message_get_response_headers(msg.get());
    // Refuses a declared oversize before reading the body. An answer without a declared length is
    // caught by the count in the loop.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<uint64_t>(soup_message_headers_get_content_length(headers)) > cap)
      return util::err(util::format("{}: larger than the limit of {} bytes", url, cap));
    char buf[64 * 1024];
    for (;;) {
      gssize n = g_input_stream_read(in.get(), buf, sizeof buf, cancel.get(), &error);
      if (n < 0) return failure(error);
      if (n == 0) break;
      // Tested before appending, so the body never exceeds the cap; exactly cap bytes are still
      // accepted.
      if (r.body.size() + static_cast<size_t>(n) > cap)
        return util::err(util::format("{}: larger than the limit of {} bytes", url, cap));
      r.body.append(buf, static_cast<size_t>(n));
    }
    (void)g_input_stream_close(in.get(), nullptr, nullptr);
    return r;
  }
};

// The executable and the trusted certificates stay empty, which selects the running executable and
// the system's trust store.
UpdaterConfig UpdaterConfig::built_in() {
  UpdaterConfig c;
  c.endpoint = std::string(update::kEndpoint);
  c.public_key = std::string(update::kPublicKey);
  c.target = std::string(update::kTarget);
  c.current_version = kVersion;
  return c;
}

Updater::Updater(UpdaterConfig config, update::PublicKey key, std::unique_ptr<Session> session)
    : config_(std::move(config)), key_(key), session_(std::move(session)) {}
Updater::~Updater() = default;

util::Result<std::unique_ptr<Updater>> Updater::create(UpdaterConfig config) {
  auto key = update::parse_public_key_config(config.public_key);
  if (!key.ok()) return util::err(key.error());
  if (config.endpoint.rfind("https://", 0) != 0) return util::err("the update endpoint must be an https:// address");
  auto session = std::make_unique<Session>();
  // libsoup's timeout takes whole seconds, so the larger limit is rounded up: the defaults of 30 s
  // and 600 s give 600. Deadline enforces the exact limit of each request.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(std::max(config.check_limit, config.download_limit));
  session->soup.reset(soup_session_new_with_options("timeout", static_cast<guint>(seconds.count()), "user-agent",
                                                    util::format("holvik-desktop/{}", config.current_version).c_str(),
                                                    nullptr));
  if (!config.trusted_certificates.empty()) {
    GError* error = nullptr;
    GObjectPtr<GTlsDatabase> db(g_tls_file_database_new(config.trusted_certificates.c_str(), &error));
    if (!db) {
      std::string text = error_message(error);
      g_clear_error(&error);
      return util::err(util::format("trusted certificates {}: {}", config.trusted_certificates.string(), text));
    }
    // The session takes its own reference, so db may be released at the end of this block.
    soup_session_set_tls_database(session->soup.get(), db.get());
  }
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<Updater>(new Updater(std::move(config), key.value(), std::move(session)));
}

util::Result<std::optional<update::Offer>> Updater::check() {
  std::string url = update::fill_endpoint(config_.endpoint, config_.target, config_.current_version);
  auto response = session_->get(url, config_.check_limit, update::kMaxManifestBytes);
  if (!response.ok()) return util::err(response.error());
  // No content means no update: a success holding an empty optional, distinct from an error.
  if (response->status == SOUP_STATUS_NO_CONTENT) return std::optional<update::Offer>{};
  if (response->status != SOUP_STATUS_OK)
    return util::err(util::format("{}: the server answered {} {}", url, response->status,
                                  soup_status_get_phrase(response->status)));
  return update::read_manifest(response->body, config_.current_version);
}

util::Result<fs::path> Updater::download_and_install(const update::Offer& offer) {
  // Resolved before downloading: an executable already replaced on disk is
  // refused without fetching anything.
  fs::path target = config_.executable;
  if (target.empty()) {
    auto running = running_executable();
    if (!running.ok()) return util::err(running.error());
    target = running.value();
  }

  auto response = session_->get(offer.url, config_.download_limit, config_.max_package_bytes);
  if (!response.ok()) return util::err(response.error());
  if (response->status != SOUP_STATUS_OK)
    return util::err(util::format("{}: the server answered {} {}", offer.url, response->status,
                                  soup_status_get_phrase(response->status)));
  // This one buffer is verified, written and compared with the file afterwards, so all three steps
  // concern the same bytes.
  const std::string& package = response->body;

  // Nothing touches the disk before the signature and its binding hold.
  auto trusted = update::verify(key_, offer.signature_file, package);
  if (!trusted.ok()) return util::err(trusted.error());
  // A valid signature is not enough: the package must also be signed for the offered version and
  // the configured target.
  if (auto bound = update::check_binding(trusted.value(), offer.version, config_.target); !bound.ok())
    return util::err(bound.error());

  if (auto replaced = replace_executable(target, package); !replaced.ok()) return util::err(replaced.error());
  // What the restart will start must be what was verified.
  if (::access(target.c_str(), X_OK) != 0 || !same_bytes_on_disk(target, package))
    return util::err(util::format("{} changed while it was being installed", target.string()));
  return target;
}

}  // namespace holvik::shell
