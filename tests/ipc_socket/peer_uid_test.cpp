// The peer check with two real users: the server runs as an unprivileged
// user and root connects to it. As root the server's 0600 socket could not
// even be opened by anyone else, so only this way round does the check
// itself decide. A client of the server's own user is served as control.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ipc_socket/ipc_client.hpp"
#include "ipc_socket/server.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

extern char** environ;

namespace holvik::ipc_socket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr char kDirVariable[] = "HOLVIK_IPC_PEER_DIR";
constexpr char kPing[] = "{\"method\":\"ping\"}\n";
constexpr char kPong[] = "{\"ok\":{\"pong\":true}}\n";

// Run by the test below in a process of the unprivileged user: serves the
// socket in the given directory until a file "stop" appears there.
TEST(IpcPeerHelper, DISABLED_ServeAsThisUser) {
  const char* dir = getenv(kDirVariable);
  if (!dir) GTEST_SKIP() << "only run by IpcPeerUid";
  shell::AppHandle app{std::make_shared<testing::RecordingHost>()};
  app.manage(std::make_shared<vault::VaultState>());
  auto served = serve(context_of(app), fs::path(dir) / "holvik.sock");
  ASSERT_TRUE(served.ok()) << served.error();
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(fs::path(dir) / "stop") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
}

// In a forked child (async-signal-safe calls only): becomes the user,
// connects, pings and checks the reply. Exit status 0 on a pong.
[[noreturn]] void ping_as(uid_t uid, const sockaddr_un& addr) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
  if (::send(fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kPing - 1)) _exit(4);
  char buf[64];
  size_t got = 0;
  while (got < sizeof kPong - 1) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) _exit(5);
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) _exit(6);
    got += static_cast<size_t>(n);
  }
  _exit(std::memcmp(buf, kPong, sizeof kPong - 1) == 0 ? 0 : 7);
}

TEST(IpcPeerUid, AnotherUsersClientIsClosedWithoutAReply) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  testing::TempDir tmp;
  fs::path dir = tmp / "runtime";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(tmp.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  fs::path sock = dir / "holvik.sock";

  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                   self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=IpcPeerHelper.DISABLED_ServeAsThisUser"};
  std::vector<std::string> env = {std::string(kDirVariable) + "=" + dir.string()};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kDirVariable, sizeof kDirVariable - 1) != 0) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t server = -1;
  ASSERT_EQ(posix_spawn(&server, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  struct Reap {
    pid_t pid;
    fs::path stop;
    ~Reap() {
      testing::write_all(stop, "");
      for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(20ms);
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{server, dir / "stop"};

  struct stat st {};
  for (int i = 0; i < 500 && ::lstat(sock.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(S_ISSOCK(st.st_mode)) << "the unprivileged server never bound its socket";

  // Root may open the file; the server still refuses it. (The file exists
  // a moment before the server listens: connecting may need a retry.)
  std::unique_ptr<testing::IpcClient> root;
  for (int i = 0; i < 250 && !(root && root->connected()); ++i) {
    if (root) std::this_thread::sleep_for(20ms);
    root = std::make_unique<testing::IpcClient>(sock, 5s);
  }
  ASSERT_TRUE(root->connected());
  // Once anyone can connect, the file is the server user's and private
  // (between its bind and its listen the mode is still being set).
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  root->send(kPing);
  EXPECT_TRUE(root->closed_without_reply());

  // The server's own user is served.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.native().size());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ping_as(kNobody, addr);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace holvik::ipc_socket
