#pragma once
// The page's file downloads (the audit export): each is saved into the
// user's Downloads folder (created when missing) under a name that is free
// there, and the page hears where it went through
// "holvik://download-finished" {file_name, path, error}. file_name is the
// name the page asked for; path is the file written, or null with the error.
// Only downloads of our own page's blobs are taken; anything else is
// cancelled.
#include <functional>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace holvik::shell {

inline constexpr const char* kDownloadFinishedEvent = "holvik://download-finished";

// Calls `answer` on the GUI thread with the event's JSON payload once each
// download has ended.
void keep_downloads(WebKitWebContext* context, std::function<void(const std::string& payload)> answer);

}  // namespace holvik::shell
