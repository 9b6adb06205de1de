// The socket server with a real client over a real Unix socket: every
// method and reply shape, the token rules, the framing of lines and the
// limits that keep a hostile client from holding the server.
#include "ipc_socket/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "audit/audit_ledger.hpp"
#include "ipc_socket/ipc_client.hpp"
#include "ipc_socket/paths.hpp"
#include "launcher/registry.hpp"
#include "shell/shell_info.hpp"
#include "state/app_state.hpp"
#include "support/recording_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace holvik::ipc_socket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::IpcClient;

// Gives each test its own directory, recording host, app state and socket path, but starts no
// server. A test first adds state, options or files at the socket path as it needs and then calls
// start(), which also loads the token that with_token puts into requests. tmp is declared first
// and therefore destroyed last, after the server and the app that use paths inside it.
struct IpcServer : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<testing::RecordingHost> host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app{host};
  fs::path sock = tmp / "holvik.sock";
  std::optional<Server> server;
  std::string token;

  // No LaunchRegistry is managed here. Session methods therefore answer that the launcher is
  // unavailable unless a test adds a registry itself.
  void SetUp() override {
    fs::create_directories(tmp / "config");
    auto loaded = state::AppState::load_from(tmp / "config");
    ASSERT_TRUE(loaded.ok());
    app.manage(std::make_shared<state::AppState>(std::move(loaded).value()));
    app.manage(std::make_shared<vault::VaultState>());
  }
  // server is empty when a test calls serve directly, so the stop depends on it holding a value.
  void TearDown() override {
    if (server) server->stop();
  }

  // The token file is read after serve has returned, because each start writes a new token. A
  // second start() overwrites token, and requests built before it carry the old one.
  void start(ServerOptions options = {}) {
    auto served = serve(context_of(app), sock, options);
    ASSERT_TRUE(served.ok()) << served.error();
    server.emplace(std::move(served).value());
    token = testing::read_all(token_path_for(sock));
  }
  // rest is pasted in unchanged after the token, so it has to bring its own leading comma: rest
  // `,"params":{}` with method unshield gives
  // `{"id":1,"method":"unshield","token":"...","params":{}}`.
  std::string with_token(const std::string& method, const std::string& rest = "") {
    return R"({"id":1,"method":")" + method + R"(","token":")" + token + "\"" + rest + "}";
  }
};

TEST_F(IpcServer, RepliesToEachRequestShape) {
  start();
  // This is the tail of a reply, closing brace included. A case puts the opening and the id in
  // front: `{"id":2,` + auth is the whole answer to a request with id 2.
  const std::string auth = R"("err":"authentication required: include a valid `token` in the request"})";
  const std::string status = R"({"active_sessions":0,"vault_backend":"portable_unavailable","version":"0.0.3-alpha","webkitgtk":")" +
                             shell::shell_version() + "\"}";
  // A reply that ends in `}` is the complete expected line. One that doesn't, such as the "bad
  // uuid: " case, is a prefix, so the wording of the parser's detail after it is left open.
  struct Case {
    std::string request, reply;
  };
  const std::vector<Case> cases = {
      // ping needs no token; the id is echoed unchanged, a null id is absent.
      {R"({"method":"ping"})", R"({"ok":{"pong":true}})"},
      {R"({"id":7,"method":"ping","extra":[1]})", R"({"id":7,"ok":{"pong":true}})"},
      {R"({"id":null,"method":"ping"})", R"({"ok":{"pong":true}})"},
      {R"({"id":{"z":1,"a":[true]},"method":"ping"})", R"({"id":{"z":1,"a":[true]},"ok":{"pong":true}})"},
      {R"({"id":"s","method":"ping","token":"wrong"})", R"({"id":"s","ok":{"pong":true}})"},
      // Every other method, also an unknown one, checks the token first.
      {R"({"id":"x","method":"status"})", R"({"id":"x",)" + auth},
      {R"({"id":2,"method":"no_such"})", R"({"id":2,)" + auth},
      {R"({"id":3,"method":"Ping"})", R"({"id":3,)" + auth},
      {R"({"id":4,"method":"status","token":null})", R"({"id":4,)" + auth},
      {R"({"id":5,"method":"status","token":"0123456789abcdef0123456789abcdef"})", R"({"id":5,)" + auth},
      {R"({"id":6,"method":"status","token":"short"})", R"({"id":6,)" + auth},
      {with_token("no_such"), R"({"id":1,"err":"unknown method: no_such"})"},
      // Inside ok the keys are sorted.
      {with_token("status"), R"({"id":1,"ok":)" + status + "}"},
      // The array form: id, method, params, token.
      {R"([8,"ping"])", R"({"id":8,"ok":{"pong":true}})"},
      {R"([null,"status",null,")" + token + "\"]", R"({"ok":)" + status + "}"},
      {R"([9,"status",null,"bad"])", R"({"id":9,)" + auth},
      // Parameters.
      {with_token("unshield", R"(,"params":{"session_id":"not-a-uuid"})"), R"({"id":1,"err":"bad uuid: )"},
      {with_token("unshield"), R"({"id":1,"err":"invalid type: null, expected struct UnshieldParams"})"},
      {with_token("unshield", R"(,"params":{})"), R"({"id":1,"err":"missing field `session_id`"})"},
      {with_token("session_diff", R"(,"params":[])"),
       R"({"id":1,"err":"invalid length 0, expected struct DiffParams with 1 elements"})"},
      {with_token("shield", R"(,"params":{"profile_id":"x"})"), R"({"id":1,"err":"missing field `workspace_path`"})"},
      {with_token("shield", R"(,"params":5)"), R"({"id":1,"err":"invalid type: integer `5`, expected struct ShieldParams"})"},
      {with_token("shield", R"(,"params":["x",3])"), R"({"id":1,"err":"invalid type: integer `3`, expected a string"})"},
  };
  // All cases share one connection, so a request that gets an error must leave the stream in step
  // for the next one. A missing or extra reply would shift the comparisons that follow.
  IpcClient client(sock);
  ASSERT_TRUE(client.connected());
  // A line that takes several reads to arrive is the same request: each
  // case again behind 20,000 spaces (still JSON) gets the same reply.
  for (size_t padding : {size_t{0}, size_t{20000}}) {
    for (const auto& c : cases) {
      const std::string request = std::string(padding, ' ') + c.request;
      auto reply = client.ask(request);
      ASSERT_TRUE(reply) << padding << " spaces, " << c.request;
      // The last character picks the comparison: equality for a full line, or rfind from position
      // 0, which can match at the very start and nowhere else.
      if (c.reply.back() == '}')
        EXPECT_EQ(*reply, c.reply) << padding << " spaces, " << c.request;
      else
        EXPECT_EQ(reply->rfind(c.reply, 0), 0u) << padding << " spaces, " << c.request << " -> " << *reply;
    }
  }
  EXPECT_TRUE(host->events().empty()) << "no failed request emits an event";
}

TEST_F(IpcServer, LinesThatAreNotRequestsGetAParseErrorWithoutId) {
  start();
  struct Case {
    std::string line, contains;
  };
  // The three spaces show the border to a blank line: an empty line is skipped without a reply,
  // but one holding spaces counts as a request and fails to parse. The last case is a valid ping
  // behind a UTF-8 byte order mark, which is not skipped either.
  const std::vector<Case> cases = {
      {"   ", "parse error: "},
      {"5", "expected struct Request"},
      {R"("ping")", "expected struct Request"},
      {R"({"id":9})", "missing field `method`"},
      {R"({"method":"ping"} {"method":"ping"})", "parse error: "},
      {R"({"method":"ping")", "parse error: "},
      {R"({"method":5})", "expected a string"},
      {R"({"method":"ping","method":"status"})", "duplicate field `method`"},
      {R"([1])", "invalid length 1"},
      {"\xEF\xBB\xBF{\"method\":\"ping\"}", "parse error: "},
  };
  IpcClient client(sock);
  for (const auto& c : cases) {
    auto reply = client.ask(c.line);
    ASSERT_TRUE(reply) << c.line;
    // err has to be the first key, which rules out an id in front of it. That holds even for
    // `{"id":9}`, where an id could be read but the method is missing.
    EXPECT_EQ(reply->rfind(R"({"err":"parse error: )", 0), 0u) << c.line << " -> " << *reply;
    EXPECT_NE(reply->find(c.contains), std::string::npos) << c.line << " -> " << *reply;
  }
  // The connection stays usable after every one of them.
  EXPECT_EQ(client.ask(R"({"method":"ping"})"), R"({"ok":{"pong":true}})");
}

TEST_F(IpcServer, FramesLinesAsSpecified) {
  start();
  IpcClient client(sock);
  // Blank lines get no reply; CR LF ends a line like LF; two requests
  // written at once get two replies in order.
  ASSERT_TRUE(client.send("\n\r\n{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}\n"));
  // The ids tell the replies apart. Had one of the two blank lines before the first request been
  // answered, that answer would be read here instead.
  EXPECT_EQ(client.read_line(), R"({"id":1,"ok":{"pong":true}})");
  EXPECT_EQ(client.read_line(), R"({"id":2,"ok":{"pong":true}})");
  // A request split over several writes.
  ASSERT_TRUE(client.send(R"({"id":3,"me)"));
  // The pause gives the server time to read the first fragment by itself. Without it both writes
  // could arrive in a single read and the joining of fragments would go untested.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send("thod\":\"ping\"}\n"));
  EXPECT_EQ(client.read_line(), R"({"id":3,"ok":{"pong":true}})");
  // A last request without LF is answered once the client stops writing.
  ASSERT_TRUE(client.send(R"({"id":4,"method":"ping"})"));
  // This closes the writing direction alone. The server sees the end of input and answers the
  // unfinished line, and the client can still receive that answer before the stream ends.
  client.shutdown_write();
  EXPECT_EQ(client.read_line(), R"({"id":4,"ok":{"pong":true}})");
  EXPECT_EQ(client.read_line(), std::nullopt);
}

TEST_F(IpcServer, BytesThatAreNotUtf8CloseTheConnection) {
  start();
  IpcClient client(sock);
  // The byte FF never occurs in UTF-8. The line is otherwise complete and ends in LF, so it is the
  // encoding that closes the connection, where malformed JSON in valid UTF-8 would get a parse
  // error and keep it open.
  ASSERT_TRUE(client.send("{\"method\":\"p\xFFng\"}\n"));
  EXPECT_TRUE(client.closed_without_reply());
}

TEST_F(IpcServer, AnOversizedLineIsRefusedAndTheClientClosed) {
  start();
  IpcClient client(sock);
  // Exactly the cap is still read as a request.
  std::string at_cap = R"({"method":"ping","pad":")" + std::string(kMaxLineBytes - 26, 'a') + "\"}";
  // The 26 taken off the padding is the JSON around it: 24 characters up to the opening quote of
  // the pad value and 2 for the closing quote and brace. ask adds an LF on top, so the cap counts
  // the line without its LF.
  ASSERT_EQ(at_cap.size(), kMaxLineBytes);
  EXPECT_EQ(client.ask(at_cap), R"({"ok":{"pong":true}})");
  // One byte more, and no end in sight: one refusal, then the server closes.
  std::string over(kMaxLineBytes + 1, 'a');
  // These are 1,048,577 bytes with no LF, so the refusal has to come from the length reached so
  // far and can't wait for the line to end.
  ASSERT_TRUE(client.send(over));
  EXPECT_EQ(client.read_line(), R"({"err":"parse error: request line longer than 1048576 bytes"})");
  EXPECT_EQ(client.read_line(), std::nullopt);
}

TEST_F(IpcServer, IdleAndStalledClientsAreDropped) {
  ServerOptions options;
  // Both limits are cut to one second so that they run out within the test. One client never sends
  // a byte and another leaves a line unfinished, so the two kinds of silence are covered.
  options.idle_limit = 1s;
  options.line_limit = 1s;
  start(options);
  // The clients' own 5 s read limit is longer than the 3 s allowed below. closed_without_reply
  // returns false when its limit passes, so a true result means the server did the closing.
  IpcClient silent(sock, 5s), stalled(sock, 5s), busy(sock, 5s);
  ASSERT_TRUE(stalled.send(R"({"method":)"));
  auto t0 = std::chrono::steady_clock::now();
  // The busy client keeps talking within the limit and stays, past the
  // time the other two are dropped.
  for (int i = 0; i < 6; ++i) {
    // Six rounds with 250 ms pauses take about 1.5 s, longer than either limit, while each gap
    // stays well below one second. A limit counted from the start of the connection would drop
    // this client too.
    EXPECT_EQ(busy.ask(R"({"method":"ping"})"), R"({"ok":{"pong":true}})");
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(silent.closed_without_reply());
  EXPECT_TRUE(stalled.closed_without_reply());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(busy.ask(R"({"method":"ping"})"), R"({"ok":{"pong":true}})");
}

TEST_F(IpcServer, ClientsBeyondTheCapAreClosedAndPlacesComeBack) {
  ServerOptions options;
  options.max_clients = 2;
  start(options);
  auto a = std::make_unique<IpcClient>(sock);
  IpcClient b(sock);
  // connect can succeed while a connection is still queued, so it doesn't show that a place is
  // taken. Waiting for both replies makes sure a and b are being served before c arrives.
  EXPECT_EQ(a->ask(R"({"method":"ping"})"), R"({"ok":{"pong":true}})");
  EXPECT_EQ(b.ask(R"({"method":"ping"})"), R"({"ok":{"pong":true}})");
  IpcClient c(sock, 2s);
  EXPECT_TRUE(c.closed_without_reply());
  // Destroying the client closes its socket. a is held by pointer so that this can happen in the
  // middle of the test while b stays connected.
  a.reset();
  // The place is given back once the server has seen the close.
  bool served = false;
  // A refused client has been closed and can't be reused, so each try makes a new one. d is
  // destroyed at the end of each round and takes up no place in the next.
  for (int i = 0; i < 50 && !served; ++i) {
    IpcClient d(sock, 2s);
    served = d.ask(R"({"method":"ping"})") == std::optional<std::string>(R"({"ok":{"pong":true}})");
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(IpcServer, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingIt) {
  start();
  constexpr int kClients = 6;
  // The client sockets exist before the limit drops: connecting needs no
  // new descriptor, accepting does.
  std::vector<int> fds;
  // The number of clients is small enough to wait in the listen queue together while nothing can
  // be accepted.
  for (int i = 0; i < kClients; ++i) fds.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Fill every free descriptor number below the highest one in use, then
  // put the limit just above it: no accept can succeed until it is raised.
  int highest = 0;
  // The descriptor that reads this directory may be in the listing and raise highest by itself.
  // That does no harm: it is free again after the loop and the fillers take its number.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
  std::vector<int> fillers;
  for (;;) {
    // open returns the lowest free number, so the fillers close the gaps from below. With 0 to 9
    // in use except 5, the first open gives 5 and the next gives 10, which is above highest and
    // shows that no gap is left.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd > highest) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Only the soft limit changes. The hard limit is kept from old, which is what allows an
  // unprivileged process to raise the soft one again afterwards.
  rlimit low = old;
  // The limit is one above the largest number allowed: with highest 9 it becomes 10, and the
  // numbers 0 to 9 are all taken. Descriptors that are already open keep working.
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.native().size());
  for (int fd : fds) EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // The requests are stored in the sockets before anyone accepts them, so they are there to be
  // answered once the limit is raised. The length 18 is 17 characters of JSON and the LF.
  for (int fd : fds) ::send(fd, "{\"method\":\"ping\"}\n", 18, MSG_NOSIGNAL);
  std::this_thread::sleep_for(300ms);  // the server meets EMFILE meanwhile
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : fillers) ::close(fd);
  for (int fd : fds) {
    // A connection that was never accepted would block recv for good. After five seconds the call
    // fails instead, the text compared below is empty and the test reports it.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64] = {};
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "{\"ok\":{\"pong\":true}}\n");
    ::close(fd);
  }
  // The earlier clients were already queued during the shortage. A new one shows that the server
  // goes on accepting afterwards.
  IpcClient later(sock);
  EXPECT_EQ(later.ask(R"({"method":"ping"})"), R"({"ok":{"pong":true}})");
}

TEST_F(IpcServer, ListsInstalledToolsWithSortedKeys) {
  fs::path bin = tmp / "bin";
  fs::create_directories(bin);
  // A small script stands in for the tool. The version in the expected reply is the line it
  // prints, so listing the tools really runs it.
  testing::write_all(bin / "codex", "#!/bin/sh\necho 'codex-cli 0.9.1'\n");
  fs::permissions(bin / "codex", fs::perms::owner_all);
  // The script's directory comes first in PATH, so it is found before a codex installed on the
  // machine. HOME leads into the test's directory, away from the real user's files.
  testing::ScopedEnv home("HOME", (tmp / "home").string()), path("PATH", bin.string() + ":/usr/bin:/bin");
  start();
  IpcClient client(sock, 30s);
  auto reply = client.ask(with_token("tools_list"));
  ASSERT_TRUE(reply);
  auto codex = R"({"binary_path":")" + (bin / "codex").string() +
               R"(","cli_tool":true,"detection_source":"cli_binary","packaging":"native","profile_id":"codex-cli",)"
               R"("profile_name":"Codex CLI","ui":"cli","version":"codex-cli 0.9.1"})";
  EXPECT_EQ(reply->rfind(R"({"id":1,"ok":[)", 0), 0u) << *reply;
  // The entry is searched for and not compared with the whole list, because /usr/bin and /bin stay
  // in PATH and may hold other tools that are listed as well.
  EXPECT_NE(reply->find(codex), std::string::npos) << *reply;
}

TEST_F(IpcServer, SessionMethodsWithoutALauncherSayItIsUnavailable) {
  start();
  IpcClient client(sock);
  // The requests below carry a valid token and well-formed parameters, in both object and array
  // form, so the missing registry is the one thing left to fail on.
  const std::string unavailable = std::string(R"({"id":1,"err":")") + kNoLauncher + "\"}";
  EXPECT_EQ(client.ask(with_token("sessions_list")), unavailable);
  EXPECT_EQ(client.ask(with_token("shield", R"(,"params":{"profile_id":"codex-cli","workspace_path":"/tmp"})")),
            unavailable);
  EXPECT_EQ(client.ask(with_token("unshield", R"(,"params":["6f1c1a52-5f57-4a43-8a5e-0d1f9a7b2c11"])")), unavailable);
  EXPECT_EQ(client.ask(with_token("session_diff", R"(,"params":{"session_id":"6f1c1a52-5f57-4a43-8a5e-0d1f9a7b2c11"})")),
            unavailable);
  EXPECT_EQ(client.ask(with_token("session_open_page", R"(,"params":["6f1c1a52-5f57-4a43-8a5e-0d1f9a7b2c11"])")),
            unavailable);
  EXPECT_TRUE(host->events().empty());
}

TEST_F(IpcServer, SessionMethodsGoToTheRegistryAndFailuresEmitNothing) {
  // Both objects are managed before start(), so the server has them from its first request. With
  // the registry present, sessions_list returns an empty array instead of the launcher error.
  app.manage(std::make_shared<launcher::LaunchRegistry>());
  app.manage(std::make_shared<audit::AuditLedger>());
  start();
  IpcClient client(sock, 30s);
  const std::string unknown = "6f1c1a52-5f57-4a43-8a5e-0d1f9a7b2c11";
  EXPECT_EQ(client.ask(with_token("sessions_list")), R"({"id":1,"ok":[]})");
  // The same unknown id gives different texts: unshield reports a state error that names the id,
  // while session_diff and session_open_page answer "session not found".
  EXPECT_EQ(client.ask(with_token("unshield", R"(,"params":{"session_id":")" + unknown + "\"}")),
            R"({"id":1,"err":"state error: no session )" + unknown + "\"}");
  EXPECT_EQ(client.ask(with_token("session_diff", R"(,"params":[")" + unknown + "\"]")),
            R"({"id":1,"err":"session not found"})");
  EXPECT_EQ(client.ask(with_token("session_open_page", R"(,"params":[")" + unknown + "\"]")),
            R"({"id":1,"err":"session not found"})");
  // A running session's diff, keys sorted as everywhere in a reply.
  launcher::SessionInfo info;
  // The session is put straight into the registry and no tool is launched. Its workspace is the
  // plain temporary directory, which is why the diff is of kind non_git with no files and zero
  // totals.
  info.id = util::Uuid::new_v4();
  info.workspace = tmp.path();
  app.try_state<launcher::LaunchRegistry>()->add(std::make_unique<launcher::LaunchSession>(info));
  EXPECT_EQ(client.ask(with_token("session_diff", R"(,"params":[")" + info.id.hyphenated() + "\"]")),
            R"({"id":1,"ok":{"files_changed":[],"kind":"non_git","total_additions":0,"total_deletions":0,)"
            R"("workspace_path":")" + tmp.path().string() + "\"}}");
  EXPECT_EQ(client.ask(with_token("session_open_page", R"(,"params":{"session_id":")" + info.id.hyphenated() + "\"}")),
            R"({"id":1,"err":"no web page for this session"})");
  (void)app.try_state<launcher::LaunchRegistry>()->take(info.id);
  EXPECT_EQ(client.ask(with_token("shield", R"(,"params":{"profile_id":"no-such","workspace_path":")" +
                                                tmp.path().string() + "\"}")),
            R"({"id":1,"err":"profile `no-such` not found in bundled set"})");
  // The added session was taken out of the registry just before and the shield failed, so the
  // count has to be back at 0.
  auto status = client.ask(with_token("status"));
  ASSERT_TRUE(status);
  EXPECT_NE(status->find(R"("active_sessions":0)"), std::string::npos) << *status;
  EXPECT_TRUE(host->events().empty()) << "only a successful shield or unshield tells the page";
}

TEST_F(IpcServer, StartingReplacesWhatIsAtThePathAndWritesAFreshToken) {
  // A dangling link at the socket path is removed, not followed.
  fs::create_symlink(tmp / "nowhere", sock);
  start();
  struct stat st {};
  // lstat looks at the path itself. stat would follow a link left there and report on its target,
  // hiding that the link had not been replaced.
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Had the link been followed, something would now exist at its target.
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  ASSERT_EQ(::lstat(token_path_for(sock).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Kept as a copy, because the second start() overwrites the member token.
  const std::string first = token;
  server->stop();
  server.reset();
  // A second start over the stale socket binds anew with a new token.
  start();
  EXPECT_NE(token, first);
  IpcClient client(sock);
  // "unknown method" is the answer behind the token check, so getting it proves that the new token
  // is accepted without needing a method that does any work.
  EXPECT_EQ(client.ask(with_token("no_such")), R"({"id":1,"err":"unknown method: no_such"})");
}

TEST_F(IpcServer, ADirectoryAtThePathFailsTheStart) {
  // The entry inside makes the directory non-empty, so a plain remove fails and the bind that
  // follows finds the path occupied. serve is called directly because start() asserts success.
  fs::create_directories(sock / "inside");
  auto served = serve(context_of(app), sock);
  ASSERT_FALSE(served.ok());
  EXPECT_NE(served.error().find("bind"), std::string::npos) << served.error();
  // The failed start must leave the contents alone, so clearing the socket path may not delete
  // recursively.
  EXPECT_TRUE(fs::exists(sock / "inside"));
}

TEST(IpcSocketPlace, ChoosesTheRuntimeDirectoryOrAPrivateFallback) {
  struct Case {
    const char* xdg;
    std::string socket;
    bool fallback;
  };
  // An unset, empty, relative or non-UTF-8 value leads to the fallback under /tmp, whose name
  // holds the user id passed in. The id is fixed at 1000, so the result doesn't depend on who runs
  // the test.
  const std::vector<Case> cases = {
      {"/run/user/1000", "/run/user/1000/holvik.sock", false},
      {nullptr, "/tmp/holvik-1000/holvik.sock", true},
      {"", "/tmp/holvik-1000/holvik.sock", true},
      {"relative/dir", "/tmp/holvik-1000/holvik.sock", true},
      {"/run/\xFF", "/tmp/holvik-1000/holvik.sock", true},
  };
  for (const auto& c : cases) {
    auto place = socket_place_for(c.xdg, 1000);
    EXPECT_EQ(place.socket, c.socket) << (c.xdg ? c.xdg : "(unset)");
    // private_dir is filled for the fallback alone and names the socket's parent directory. With a
    // usable runtime directory it stays empty.
    EXPECT_EQ(place.private_dir.has_value(), c.fallback);
    if (c.fallback) {
      EXPECT_EQ(*place.private_dir, "/tmp/holvik-1000");
    }
  }
  EXPECT_EQ(token_path_for("/run/user/1000/holvik.sock"), "/run/user/1000/holvik.sock.token");
}

TEST(IpcSocketPlace, ThePrivateDirectoryMustBeOursAndClosed) {
  testing::TempDir tmp;
  const uid_t me = ::getuid();
  auto fresh = tmp / "fresh";
  ASSERT_TRUE(ensure_private_dir(fresh, me).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(ensure_private_dir(fresh, me).ok()) << "an existing private directory is used";

  auto open_dir = tmp / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  // The link leads to a directory that passes the check when named directly, so its refusal shows
  // that the link itself is examined and not its target.
  auto link = tmp / "link";
  fs::create_symlink(fresh, link);
  auto file = tmp / "file";
  testing::write_all(file, "x");
  struct Refused {
    fs::path dir;
    uid_t uid;
    std::string says;
  };
  // Giving a directory to another user would need root. The last case keeps the directory and asks
  // for user me + 1 instead, which produces the same mismatch of owners.
  std::vector<Refused> refused = {
      {open_dir, me, "has mode 0755 instead of 0700"},
      {link, me, "is not a directory"},
      {file, me, "is not a directory"},
      {fresh, me + 1, "belongs to user"},
  };
  for (const auto& r : refused) {
    auto checked = ensure_private_dir(r.dir, r.uid);
    ASSERT_FALSE(checked.ok()) << r.dir;
    EXPECT_NE(checked.error().find(r.says), std::string::npos) << checked.error();
  }
}

}  // namespace
}  // namespace holvik::ipc_socket
