// Which folders may become a workspace or a project folder: judged as
// given, with ".." taken back and with links resolved.
#include "sandbox/folder_check.hpp"

#include <gtest/gtest.h>

#include "sandbox/fake_host.hpp"

namespace holvik {
namespace {

namespace fs = std::filesystem;

// Checks which folders are refused and with which reason. The first test runs a table against a
// made-up host with its own folders and links, so the result does not depend on the machine. The
// second asks the command-level check about a list of folders, using the real HOME.
TEST(FolderCheck, HomeLikeAndHostFoldersAreRefused) {
  testing::FakeHost host;
  host.dir("/home/u/proj").dir("/home/u/.config/autostart").dir("/home/u/.ssh").dir("/run/user/1000/gnupg");
  // The relative link "up" is resolved from the folder that holds it, so /home/u/proj/up leads to
  // /home/u. The link "agent" leads from inside the project to a folder under /run.
  host.link("/home/u/proj/up", "..").link("/home/u/cfg", ".config").link("/home/u/proj/agent", "/run/user/1000/gnupg");
  const std::vector<fs::path> homes{"/home/u"};
  struct Row {
    const char* folder;
    const char* why;  // nullptr: allowed
  } rows[] = {
      {"/home/u/proj", nullptr},
      {"/home/u/proj/sub", nullptr},
      {"/srv/data", nullptr},
      {"/home/u", "it holds the home folder"},
      {"/home/u/", "it holds the home folder"},
      {"/home", "it holds the home folder"},
      {"/", "it would expose the whole file system"},
      {"/home/u/proj/up", "it holds the home folder"},       // a link to the home
      {"/home/u/proj/..", "it holds the home folder"},       // ".." back to it
      {"/home/u/.config", "it holds the home's configuration or data"},
      {"/home/u/cfg", "it holds the home's configuration or data"},
      {"/home/u/.local", "it holds the home's configuration or data"},
      {"/home/u/.config/autostart", "the host runs or trusts what lies in it"},
      {"/home/u/.config/systemd/user", "the host runs or trusts what lies in it"},
      {"/home/u/.local/bin", "the host runs or trusts what lies in it"},
      {"/home/u/.local/share/dbus-1/services", "the host runs or trusts what lies in it"},
      {"/home/u/.config/nvim", "the host runs or trusts what lies in it"},
      {"/home/u/.emacs.d", "the host runs or trusts what lies in it"},
      {"/home/u/.ssh", "a credential store is not shared"},
      {"/etc", "the host's configuration is not shared writable"},
      {"/etc/cron.d", "the host's configuration is not shared writable"},
      {"/run/user/1000/gnupg", "host system folders and sockets are not shared"},
      {"/home/u/proj/agent", "host system folders and sockets are not shared"},
      {"/proc/self", "host system folders and sockets are not shared"},
      {"/dev/shm", "host system folders and sockets are not shared"},
      {"/sys/kernel", "host system folders and sockets are not shared"},
  };
  for (const auto& r : rows) {
    // The check gets the folder both as written and with its links resolved. /home/u/proj/agent
    // looks like an ordinary project folder as written, and only the resolved form gives the
    // reason to refuse it.
    auto got = sandbox::folder_refusal(r.folder, homes, host.canonical(r.folder));
    if (r.why)
      EXPECT_EQ(got, std::optional<std::string>(r.why)) << r.folder;
    else
      EXPECT_FALSE(got) << r.folder << ": " << *got;
  }
}

TEST(FolderCheck, TheCommandsRefuseTheFirstUnsafeFolderByName) {
  const char* home = std::getenv("HOME");
  // Without an absolute HOME there is no home folder to expect in the message.
  if (!home || *home != '/') GTEST_SKIP() << "needs HOME";
  // /srv/x is allowed, while both the home and /etc are refused. The answer must name the home,
  // the first refused in the order given.
  auto why = sandbox::unsafe_folder({"/srv/x", fs::path(home), "/etc"});
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, std::string(home) + " cannot be a folder of an environment: it holds the home folder");
  // An empty result means that no folder was refused; a relative path does not count as unsafe
  // here.
  EXPECT_FALSE(sandbox::unsafe_folder({"/srv/x", "relative/path"}));
}

}  // namespace
}  // namespace holvik
