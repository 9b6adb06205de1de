// The filtered-network helper's pieces: the hand-off record, the command it
// gives bubblewrap, the firewall script and bubblewrap's status reader.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "sandbox/filtered_net.hpp"

namespace holvik::sandbox::filtered_net {
namespace {

using namespace std::chrono_literals;

// Checks the helper's pieces one by one, without starting a sandbox. A FilteredLaunchSpec becomes
// a single line of JSON, which parse_spec reads back or refuses with a reason, and the same text
// is what the in-memory hand-off file holds. wrap_command splits a spec into a short bwrap command
// line and a payload of options, each ended by a NUL. The firewall script is compared as whole
// text, and the status reader is fed through a pipe by a second thread. The tests share no state,
// so they can run in any order.
TEST(FilteredSpec, RoundTripsAndRefusesMalformedRecords) {
  FilteredLaunchSpec spec;
  spec.bwrap_argv = {"/usr/bin/bwrap", "--unshare-all", "--setenv", "K", "--", "--", "tool", "--"};
  // Index 5 is the "--" that ends the options. The one at index 4 is the value of K and the one at
  // index 7 is an argument of the tool, so taking the first or the last "--" would cut the command
  // in the wrong place.
  spec.options_end = 5;
  spec.proxy_port = 41234;
  spec.fds = {7, 20, 21};
  spec.path = "/usr/bin:/bin";
  std::string text = spec_text(spec);
  // The only line feed is the last character, so the record is exactly one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.rfind("{\"version\":1,\"bwrap_argv\":[", 0), 0u) << text;
  auto back = parse_spec(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value().bwrap_argv, spec.bwrap_argv);
  EXPECT_EQ(back.value().options_end, std::optional<size_t>(5));
  EXPECT_EQ(back.value().proxy_port, 41234);
  EXPECT_EQ(back.value().fds, spec.fds);
  EXPECT_EQ(back.value().path, spec.path);
  EXPECT_TRUE(back.value().filter_network);
  EXPECT_TRUE(back.value().mirrors.empty());
  EXPECT_FALSE(back.value().gate_fd);
  EXPECT_FALSE(back.value().lifeline_fd);

  // A Mirror launch without the filtered network: its layers and merged
  // numbers travel with their paths; the launch's gate with them.
  spec.filter_network = false;
  spec.gate_fd = 13;
  spec.lifeline_fd = 14;
  spec.mirrors = {{20, 21, 22, 900, "/home/u/proj", "/home/u/.config/m/upper", "/home/u/.config/m/work"}};
  auto mirrored = parse_spec(spec_text(spec));
  ASSERT_TRUE(mirrored.ok()) << mirrored.error();
  EXPECT_FALSE(mirrored.value().filter_network);
  EXPECT_EQ(mirrored.value().mirrors, spec.mirrors);
  EXPECT_EQ(mirrored.value().gate_fd, std::optional<int>(13));
  EXPECT_EQ(mirrored.value().lifeline_fd, std::optional<int>(14));

  // Each row spoils one thing in an otherwise readable record. The numbers sit just past a limit:
  // 256 for a u8, 65536 for a u16, and descriptors 0 to 2, which are the standard streams and so
  // cannot be handed-over files.
  struct Row {
    const char* text;
    const char* error_start;
  } rows[] = {
      {R"({"bwrap_argv":["bwrap"],"proxy_port":1})", "missing field `version`"},
      {R"({"version":1,"proxy_port":1})", "missing field `bwrap_argv`"},
      {R"({"version":1,"version":1,"bwrap_argv":[],"proxy_port":1})", "duplicate field `version`"},
      {R"({"version":256,"bwrap_argv":[],"proxy_port":1})", "invalid value: integer `256`, expected u8"},
      {R"({"version":1,"bwrap_argv":[],"proxy_port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"version":1,"bwrap_argv":["bwrap","x"],"proxy_port":1,"options_end":1})", "options_end does not name"},
      {R"({"version":1,"bwrap_argv":[],"proxy_port":1,"fds":[2]})", "descriptor 2 out of range"},
      {R"({"version":1,"bwrap_argv":[],"proxy_port":1,"gate_fd":0})", "descriptor 0 out of range"},
      {R"({"version":1,"bwrap_argv":[],"proxy_port":1,"lifeline_fd":2})", "descriptor 2 out of range"},
      {R"({"version":1,"bwrap_argv":[],"proxy_port":1} x)", "parse error at line 1"},
      {R"({"version":1,"bwrap_argv":[],"proxy_port":1,"mirrors":[{"lower":20,"upper":21,"work":22,"merged":900}]})",
       "missing field `lower_path`"},
      {R"({"version":1,"bwrap_argv":[],"proxy_port":1,"mirrors":[{"lower":20,"upper":21,"work":1,"merged":900,)"
       R"("lower_path":"/a","upper_path":"/b","work_path":"/c"}]})",
       "descriptor 1 out of range"},
  };
  for (const auto& row : rows) {
    auto r = parse_spec(row.text);
    ASSERT_FALSE(r.ok()) << row.text;
    // Only the start of the message is compared, so position details after it may change freely.
    EXPECT_EQ(r.error().rfind(row.error_start, 0), 0u) << r.error();
  }
  // Unknown keys are ignored; version 2 parses (the helper refuses it).
  auto later = parse_spec(R"({"proxy_port":9,"future":true,"bwrap_argv":["b"],"version":2})");
  ASSERT_TRUE(later.ok()) << later.error();
  // Parsing keeps the version as read, so refusing an unsupported one is left to the caller.
  EXPECT_EQ(later.value().version, 2);
}

TEST(FilteredSpec, HandOffIsASealedInMemoryFile) {
  FilteredLaunchSpec spec;
  spec.bwrap_argv = {"bwrap", "--setenv", "API_KEY", "secret-value", "--", "tool"};
  auto fd = launch_spec_memfd(spec);
  ASSERT_TRUE(fd.ok()) << fd.error();
  // The descriptor itself is writable only in name: the seal makes even a one-byte write fail, so
  // the record cannot change between writing and reading.
  EXPECT_EQ(::write(fd.value().get(), "x", 1), -1);  // sealed
  EXPECT_EQ(::fcntl(fd.value().get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Each open of the path starts at the beginning, as the helper's will.
  int again = ::open(("/proc/self/fd/" + std::to_string(fd.value().get())).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  char buf[512];
  ssize_t n = ::read(again, buf, sizeof buf);
  ::close(again);
  // A failed read gives -1. Raising it to 0 yields an empty string and a plain mismatch, where a
  // cast of -1 would ask for a huge length.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), spec_text(spec));
  EXPECT_EQ(handoff_path(8), "/proc/self/fd/8");
}

TEST(FilteredWrap, ShareNetEndsTheOptionsAndTheToolKeepsItsIds) {
  FilteredLaunchSpec spec;
  spec.bwrap_argv = {"/usr/bin/bwrap", "--info-fd", "7", "--die-with-parent", "--unshare-all", "--unshare-user",
                     "--setenv", "X", "--share-net", "--", "tool", "--share-net"};
  // Counting from the program at 0, the "--share-net" at index 8 is the value of X and the "--" at
  // 9 ends the options.
  spec.options_end = 9;
  auto w = wrap_command(spec, 1000, 1001);
  ASSERT_TRUE(w.ok()) << w.error();
  // The options leave the command line and are read from descriptor 8. What stays is the helper's
  // own block and info descriptors, then the "--" and everything after it unchanged, including the
  // tool's own "--share-net".
  EXPECT_EQ(w.value().argv, (std::vector<std::string>{"/usr/bin/bwrap", "--args", "8", "--block-fd", "10",
                                                       "--info-fd", "11", "--", "tool", "--share-net"}));
  // The options' "--unshare-all" comes first, "--share-net" after it: placed
  // before the payload it would be cancelled. A "--share-net" that is a
  // variable's value does not count.
  std::string want;
  for (const char* o : {"--info-fd", "7", "--die-with-parent", "--unshare-all", "--unshare-user", "--setenv", "X", "--share-net",
                        "--share-net", "--uid", "1000", "--gid", "1001"})
    want += std::string(o) + '\0';
  // The payload has "--share-net" twice: the first is the value of X, the second is the option
  // that was added.
  EXPECT_EQ(w.value().payload, want);

  // Already sharing the network, ids given: nothing added.
  spec.bwrap_argv = {"bwrap", "--unshare-all", "--share-net", "--uid", "5", "--", "tool"};
  spec.options_end.reset();  // the first "--"
  w = wrap_command(spec, 1000, 1001);
  ASSERT_TRUE(w.ok());
  // The escape \000 is written with all three octal digits, because a shorter \0 would swallow the
  // digit after it. The length 34 is 14 + 12 + 6 + 2, NULs included, and has to be given since the
  // text holds NULs. No "--gid" is added here.
  EXPECT_EQ(w.value().payload, std::string("--unshare-all\0--share-net\0--uid\0005\0", 34));

  // Only the namespace for Mirror folders: the network stays what the
  // options ask for.
  spec.filter_network = false;
  w = wrap_command(spec, 1000, 1001);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.value().payload, std::string("--unshare-all\0--share-net\0--uid\0005\0", 34));
  spec.bwrap_argv = {"bwrap", "--unshare-all", "--unshare-user", "--", "tool"};
  w = wrap_command(spec, 1000, 1001);
  ASSERT_TRUE(w.ok());
  // With the filter off no "--share-net" appears, but the ids are still added: 14 + 15 + 6 + 5 + 6
  // + 5 = 51 bytes.
  EXPECT_EQ(w.value().payload, std::string("--unshare-all\0--unshare-user\0--uid\0001000\0--gid\0001001\0", 51));

  // The payload separates its arguments by NUL, so this value would arrive as two arguments, "x"
  // and "y". It has to be an error.
  spec.bwrap_argv = {"bwrap", "--setenv", "A", std::string("x\0y", 3), "--", "tool"};
  EXPECT_FALSE(wrap_command(spec, 1, 1).ok());
}

TEST(FilteredFirewall, NftScriptLetsOutLoopbackAndTheProxyPortOnly) {
  // The whole script is compared, because one more accept rule would open the network. The chain
  // drops by default, and the port given lands in the single rule that leaves loopback.
  EXPECT_EQ(nft_script(43210),
            "table inet holvik_filter {\n"
            "  chain output {\n"
            "    type filter hook output priority 0; policy drop;\n"
            "    oifname \"lo\" accept\n"
            "    ip daddr 10.0.2.2 tcp dport 43210 accept\n"
            "  }\n"
            "}\n");
}

TEST(FilteredStatus, ReadsTheChildPidOrTheReasonThereIsNone) {
  // A row with keep_open set must be answered from the bytes alone or by the timeout, as the
  // reader never sees the end of the stream.
  struct Row {
    std::vector<std::string> writes;  // written one after the other, then the pipe closes (unless "open")
    bool keep_open;
    std::string want;                 // "pid N" or the error text
  } rows[] = {
      {{"{ \"child-pid\": 4242, \"cgroup-namespace\": 1 }\n"}, false, "pid 4242"},
      {{"{ \"child-pid\"", ": 77 }\n"}, true, "pid 77"},  // split across writes
      // The "--info-fd" form: one document over several lines, split too.
      {{"{\n    \"child-pid\": 31,\n", "    \"pid-namespace\": 4026532411\n}\n"}, true, "pid 31"},
      {{"{\n    \"child-pid\": 32\n}"}, false, "pid 32"},
      {{"{\n    \"child-pid\": 33,\n"}, false, "parse bwrap status JSON \"{\\n    \\\"child-pid\\\": 33,\\n\": not JSON"},
      {{"{\"other\": 1}\n", "[1]\n", "{\"child-pid\": 9}"}, false, "pid 9"},  // the last line needs no line feed
      {{"{ \"exit-code\": 1 }\n"}, false, "bwrap exited during filtered setup with code 1"},
      {{}, false, "bwrap exited before reporting child-pid"},
      {{"{\"child-pid\": 4294967296}\n"}, false, "bwrap child-pid out of range: 4294967296"},
      {{"not json\n"}, false, "parse bwrap status JSON \"not json\": not JSON"},
      {{"\xff\n"}, false, "read bwrap status: stream did not contain valid UTF-8"},
      {{"{\"child-pid\": -3}\n"}, true, "wait for bwrap child pid: timeout"},
  };
  for (const auto& row : rows) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Writing from a second thread, with a pause after each piece, lets the reader meet a document
    // that is still incomplete.
    std::thread writer([&] {
      for (const auto& w : row.writes) {
        EXPECT_EQ(::write(fds[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
        std::this_thread::sleep_for(10ms);
      }
      if (!row.keep_open) ::close(fds[1]);
    });
    // Only the row with pid -3 should use up the second: that number is neither accepted nor
    // reported as an error, so the reader goes on waiting.
    auto r = read_bwrap_child_pid(fds[0], 1s);
    // The thread uses fds and row by reference, so it must end before the descriptors are closed
    // and the loop moves on.
    writer.join();
    if (row.keep_open) ::close(fds[1]);
    ::close(fds[0]);
    EXPECT_EQ(r.ok() ? "pid " + std::to_string(r.value()) : r.error(), row.want);
  }
}

}  // namespace
}  // namespace holvik::sandbox::filtered_net
