/*
 * Takes downloads of the page's own blobs through WebKit's signals. A started download gets a
 * Download attached as object data; deciding the destination reserves the final name and points
 * WebKit at a temporary file, arriving data is counted against the cap, and the finish copies the
 * temporary file into the reserved descriptor. The handlers share that one Download. The first
 * error is kept in it and reported only at the finish, which cancelled and failed downloads reach
 * too.
 */
#include "shell/downloads.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "shell/bridge.hpp"
#include "shell/download_file.hpp"
#include "shell/gobject_ptr.hpp"
#include "util/format.hpp"
#include "util/json.hpp"

namespace holvik::shell {
namespace {

using Answer = std::function<void(const std::string&)>;

// One download under way. WebKit writes into a private temporary folder; the
// finished file is copied through the descriptor of the name we reserved, so
// nothing in the Downloads folder is ever written by name.
struct Download {
  // Shared with the signal handler, so a download still running keeps the callback alive after
  // that handler is gone.
  std::shared_ptr<Answer> answer;
  std::string suggested;
  util::UniqueFd folder;
  std::optional<ReservedFile> target;
  std::string folder_path;
  std::string temp_dir;
  std::string temp_file;
  uint64_t received = 0;
  bool failed = false;
  std::string error;

  // Covers a download object that dies before "finished"; after a normal finish the strings are
  // empty and this does nothing.
  ~Download() { drop_temp(); }

  void drop_temp() {
    // The file goes first, as g_rmdir removes only an empty folder.
    if (!temp_file.empty()) g_unlink(temp_file.c_str());
    if (!temp_dir.empty()) g_rmdir(temp_dir.c_str());
    temp_file.clear();
    temp_dir.clear();
  }

  void fail(std::string text) {
    // The first reason wins: cancelling makes WebKit emit "failed" with its own text, which would
    // otherwise hide, say, the size limit.
    if (!failed) error = std::move(text);
    failed = true;
  }

  // Without a failure the target must be set; on_finished ensures it by failing a download that
  // has none. Bytes that are not UTF-8 are replaced in the dump, since a strict one would throw.
  void report() {
    Json payload = Json::object();
    payload["file_name"] = suggested;
    if (failed) {
      if (target && folder) unlink_reserved(folder.get(), *target);
      payload["path"] = nullptr;
      payload["error"] = error.empty() ? std::string("the download failed") : error;
    } else {
      payload["path"] = folder_path + "/" + target->name;
      payload["error"] = nullptr;
    }
    (*answer)(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
};

// Null once on_finished has cleared the data, hence the check in each handler.
Download* of(WebKitDownload* download) {
  return static_cast<Download*>(g_object_get_data(G_OBJECT(download), "holvik-download"));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  Download* d = of(download);
  if (!d) return FALSE;
  d->suggested = suggested ? suggested : "";
  const char* home = g_get_home_dir();
  d->folder_path = download_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), home ? home : "/");
  if (g_mkdir_with_parents(d->folder_path.c_str(), 0700) != 0) {
    d->fail(util::format("cannot create {}: {}", d->folder_path, util::os_error_text(errno)));
    webkit_download_cancel(download);
    return TRUE;
  }
  d->folder.reset(::open(d->folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d->folder) {
    d->fail(util::format("cannot open {}: {}", d->folder_path, util::os_error_text(errno)));
    webkit_download_cancel(download);
    return TRUE;
  }
  // A suggestion of "a/b?.csv" becomes "b_.csv", or "b_ (1).csv" when that is taken.
  auto reserved = reserve_free_name(d->folder.get(), safe_download_name(d->suggested));
  if (!reserved.ok()) {
    d->fail(reserved.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  d->target.emplace(std::move(reserved).value());
  GError* error = nullptr;
  GCharPtr temp(g_dir_make_tmp("holvik-download-XXXXXX", &error));
  if (!temp) {
    d->fail(util::format("cannot make a temporary folder: {}", error ? error->message : "unknown error"));
    g_clear_error(&error);
    webkit_download_cancel(download);
    return TRUE;
  }
  d->temp_dir = temp.get();
  // WebKit writes by path and by default refuses to overwrite, so it gets a name that does not
  // exist yet in the new folder.
  d->temp_file = d->temp_dir + "/part";
  GCharPtr uri(g_filename_to_uri(d->temp_file.c_str(), nullptr, nullptr));
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_received_data(WebKitDownload* download, guint64 length, gpointer) {
  Download* d = of(download);
  if (!d || d->failed) return;
  d->received += length;
  // Exactly 67108864 bytes still pass; one more cancels. Later chunks then return early, so the
  // cancel is not repeated.
  if (d->received > kMaxDownloadBytes) {
    d->fail(util::format("the download is larger than {} bytes", kMaxDownloadBytes));
    webkit_download_cancel(download);
  }
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  if (Download* d = of(download)) d->fail(error && error->message ? error->message : "the download failed");
}

// Emitted after "failed" too.
void on_finished(WebKitDownload* download, gpointer) {
  Download* d = of(download);
  if (!d) return;
  // The close belongs to the chain because a delayed write error may surface only there, and it
  // must be recorded before report() chooses between path and error.
  if (!d->failed && d->target) {
    util::UniqueFd part(::open(d->temp_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!part) {
      d->fail(util::format("read the download: {}", util::os_error_text(errno)));
    } else if (auto copied = copy_file_into(part.get(), d->target->fd.get(), kMaxDownloadBytes); !copied.ok()) {
      d->fail(copied.error());
    } else if (int e = d->target->fd.close(); e != 0) {
      d->fail(util::format("write the download: {}", util::os_error_text(e)));
    }
  } else if (!d->target) {
    d->fail("the download ended before it had a place");
  }
  d->drop_temp();
  // Last use of d: clearing the object data below runs its destroy function, which deletes it.
  d->report();
  // Answer once, even should WebKit say more.
  g_object_set_data(G_OBJECT(download), "holvik-download", nullptr);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer user) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(user);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Cancelled before any handler is connected, so the page gets no answer for it.
  if (!uri || !bridge::is_app_blob(uri)) {
    webkit_download_cancel(download);
    return;
  }
  auto* d = new Download{};
  d->answer = *answer;
  g_object_set_data_full(G_OBJECT(download), "holvik-download", d,
                         [](gpointer p) { delete static_cast<Download*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

void keep_downloads(WebKitWebContext* context, std::function<void(const std::string& payload)> answer) {
  // GLib carries a single pointer, so the shared_ptr itself lives on the heap until the handler is
  // disconnected.
  auto* held = new std::shared_ptr<Answer>(std::make_shared<Answer>(std::move(answer)));
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started), held,
                        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(p); },
                        GConnectFlags{});
}

}  // namespace holvik::shell
