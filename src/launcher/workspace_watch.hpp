#pragma once
// What a session's view says about its workspace (a `.git` there, the git
// entries the tool added), found once per change instead of at every
// listing: a tool can fill its workspace with any number of files, and the
// page polls the session list, the local socket answers `status`.
//
// The workspace is looked at on the watch lane when the session starts,
// then again only when inotify reports a change that can matter to the
// answer (a folder or an entry named `.git` or `commondir` made, removed or
// renamed in a folder the look lists, or the kernel's queue overflowing).
// Plain files coming and going cost one event read each and no look. Looks
// are spaced by at least four times the last one's length, so a tool that
// keeps making folders cannot keep the lane busy; without inotify (no
// watches left) the workspace is looked at every few seconds instead.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

namespace holvik::launcher {

struct WorkspaceFacts {
  bool is_git_workspace = false;  // ".git" exists in the workspace
  // `.git` entries and `commondir` files found now that were not there at
  // launch.
  std::vector<std::filesystem::path> git_created_in_session;
};

// Looks now, on the calling thread (a bounded walk of the top folders).
WorkspaceFacts look_at(const std::filesystem::path& workspace, const std::vector<std::filesystem::path>& at_launch);

class WorkspaceWatch {
 public:
  // Looks at the workspace on the watch lane and starts watching it there.
  static asio::awaitable<std::shared_ptr<WorkspaceWatch>> start(std::filesystem::path workspace,
                                                                std::vector<std::filesystem::path> at_launch);
  // The last look's answer; reads no file.
  WorkspaceFacts facts() const;
  // A look now, on the watch lane (for the session's end); the stored
  // answer is updated too.
  asio::awaitable<WorkspaceFacts> look_again();
  // Stops watching; the last answer stays readable. Safe to call more than
  // once, from any thread.
  void stop();

  // How many looks were made (the first included); for tests.
  size_t looks() const;

  struct State;
  explicit WorkspaceWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~WorkspaceWatch();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace holvik::launcher
