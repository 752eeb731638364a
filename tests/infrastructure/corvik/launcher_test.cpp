#include "infrastructure/corvik/launcher.h"
#include "infrastructure/corvik/corvik.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "commons/xctx/spawn.h"
#include "commons/xpipe/line_pipe.h"
#include "support/fake_crypto_service.h"
#include "support/loop.h"
#include "support/process.h"

namespace tarvelo::corvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using testing::Drain;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RunFor;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The facade's event task, in short; on_line (when set) sees each line as it is taken.
Task<void> Collect(Events events, std::vector<std::string>* out,
                   const std::function<void(const std::string&)>* on_line) {
  while (auto line = co_await events->Receive()) {
    out->push_back(*line);
    if (*on_line) (*on_line)(*line);
  }
}

using StartResult = Result<std::shared_ptr<const Client>>;

Task<void> StartInto(std::shared_ptr<Launcher> launcher, std::optional<StartResult>* out) {
  *out = co_await launcher->startIfNeeded();
}

Task<void> EnumerateInto(std::shared_ptr<Corvik> facade, xctx::Ctx ctx,
                         std::optional<Result<std::vector<key::KeyContainerID>>>* out) {
  *out = co_await facade->EnumerateKeyContainers(ctx);
}

Task<void> ReadLines(xchan::Receiver<std::string> lines, std::vector<std::string>* out) {
  while (auto line = co_await lines.Receive()) out->push_back(*line);
  out->push_back("<end>");
}

long Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// A launcher whose "Java" is a shell script of the test's own.
struct LauncherTest : ::testing::Test {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  TempDir work;
  Events events = xchan::Safe<std::string>::Make(io.get_executor());
  std::vector<std::string> logged;
  std::function<void(const std::string&)> on_line;
  std::shared_ptr<Launcher> launcher;

  void SetUp() override {
    fs::create_directories(fs::path(work.path()) / "corvik-agent/bin");
    xctx::Go(io.get_executor(), "log collector", Collect(events, &logged, &on_line));
    launcher = std::make_shared<Launcher>(ctx, events,
                                          LauncherConfig{.work_dir = work.path(),
                                                         .home_path = "/opt/provider home",
                                                         .main_class = "tarvelo.Main",
                                                         .start_limit = 2s,
                                                         .check_peer_user = true});
  }
  void TearDown() override {
    // Every child is killed and every task ends (reports from now on are dropped): the loop
    // runs out of work.
    ctx->Cancel();
    events->Close();
    io.restart();
    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << "a task of the launcher is still waiting";
  }
  void Java(const std::string& script) {
    auto path = fs::path(work.path()) / "corvik-agent/bin/java";
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ::chmod(path.c_str(), 0755);
  }
  Result<std::shared_ptr<const Client>> Start() {
    auto r = RunFor(io, launcher->startIfNeeded(), 10s);
    return r ? *r : Result<std::shared_ptr<const Client>>(xerror::New("did not finish"));
  }
  // Runs the loop until done() holds; false when it does not within the limit.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_for(10ms);
    }
    return true;
  }
  bool WaitForLog(const std::string& line) {
    return RunUntil([&] { return std::find(logged.begin(), logged.end(), line) != logged.end(); }, 3s);
  }
};

TEST_F(LauncherTest, FindsThePortLineAmongOtherOutput) {
  struct Case {
    std::string output;
    std::string host;
  };
  for (const auto& c : std::vector<Case>{
           // Not port lines: a blank before "=", three pieces, another first piece.
           {"printf 'port = 1\\nport=1=2\\nport==\\nPort=3\\nhello\\nport=4242\\nport=5\\n'", "127.0.0.1:4242"},
           {"printf 'port=77\\r\\n'", "127.0.0.1:77"},
           {"printf 'port=65535\\n'", "127.0.0.1:65535"},
       }) {
    Java(c.output + "\nexec /bin/sleep 1000\n");
    auto client = Start();
    ASSERT_TRUE(client.ok()) << ErrText(client.error());
    EXPECT_EQ((*client)->host(), c.host);
    EXPECT_TRUE(WaitForLog("Corvik launched"));
    // The same client while the service runs.
    auto again = Start();
    EXPECT_EQ(again.ok() ? again->get() : nullptr, client->get());
    ctx->Cancel();  // ends this child
    EXPECT_TRUE(WaitForLog("Corvik stopped with error: signal: killed"));
    ctx = xctx::Context::Background(io.get_executor());
    launcher = std::make_shared<Launcher>(ctx, events, LauncherConfig{.work_dir = work.path(), .start_limit = 2s});
    logged.clear();
  }
}

TEST_F(LauncherTest, ServicesThatNeverAnnounceAPortCannotStart) {
  struct Case {
    std::string script;
    std::string stopped;
  };
  for (const auto& c : std::vector<Case>{
           {"printf 'port=1'\n", "Corvik stopped"},  // no final line feed
           {"printf 'port = 1\\nport=1=2\\n'\n", "Corvik stopped"},
           {"echo 'no port' >&2\nexit 3\n", "Corvik stopped with error: exit status 3"},
           {"exec /bin/sleep 1000\n", "Corvik stopped with error: signal: killed"},  // held past the limit
       }) {
    SCOPED_TRACE(c.script);
    logged.clear();
    Java(c.script);
    auto start = std::chrono::steady_clock::now();
    auto client = Start();
    EXPECT_EQ(ErrText(client.error()), "Can't start Corvik");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(WaitForLog(c.stopped)) << ::testing::PrintToString(logged);
  }
  EXPECT_THAT(logged, Contains("Stdout pipeline read finished"));
}

// A "Java" that cannot be executed: the run reports the ends of both streams, as any run does,
// and then the system's text.
TEST_F(LauncherTest, AJavaThatCannotBeExecutedReportsARunsLines) {
  const fs::path java = fs::path(work.path()) / "corvik-agent/bin/java";
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string stopped;
  };
  for (const auto& c : std::vector<Case>{
           {"missing", [&] { fs::remove(java); },
            "Corvik stopped with error: fork/exec bin/java: No such file or directory"},
           {"not executable",
            [&] {
              Java("echo port=1\n");
              ::chmod(java.c_str(), 0644);
            },
            "Corvik stopped with error: fork/exec bin/java: Permission denied"},
       }) {
    SCOPED_TRACE(c.what);
    logged.clear();
    c.prepare();
    EXPECT_EQ(ErrText(Start().error()), "Can't start Corvik");
    ASSERT_TRUE(WaitForLog(c.stopped)) << ::testing::PrintToString(logged);
    Drain(io);
    EXPECT_THAT(logged, ElementsAre("Stdout pipeline read finished", "Stderr pipeline read finished", c.stopped));
  }
}

// A port line whose value is not a port is the launcher's port error: the start fails at once,
// not at its limit, the child is stopped, and a later port line is not taken.
TEST_F(LauncherTest, APortLineWithABadValueFailsTheStartAtOnce) {
  launcher = std::make_shared<Launcher>(ctx, events, LauncherConfig{.work_dir = work.path(), .start_limit = 20s});
  for (const std::string value : {"70000", "65536", "abc", "", "0", "+80", "080", "80 ", "-1", "0x50"}) {
    SCOPED_TRACE("port=" + value);
    logged.clear();
    Java("printf 'port=" + value + "\\nport=4242\\n'\nexec /bin/sleep 1000\n");
    auto start = std::chrono::steady_clock::now();
    auto client = Start();
    EXPECT_EQ(ErrText(client.error()), "Can't start Corvik");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(WaitForLog("Corvik stopped with error: signal: killed")) << ::testing::PrintToString(logged);
    EXPECT_EQ(Count(logged, "Corvik launched"), 0);
  }
}

// A run that ends before its start has taken the announced port gives no client: one kept
// would belong to a dead run.
TEST_F(LauncherTest, NoClientIsKeptForARunThatHasEnded) {
  Java("echo port=4242\nexec /bin/sleep 1000\n");
  // The launcher's end comes between the announcement and the start taking the port.
  on_line = [this](const std::string& line) {
    if (line == "Corvik launched") ctx->Cancel();
  };
  EXPECT_EQ(ErrText(Start().error()), "Can't start Corvik");
  EXPECT_TRUE(WaitForLog("Corvik stopped with error: signal: killed")) << ::testing::PrintToString(logged);
}

TEST_F(LauncherTest, TheChildGetsExactlyItsCommandLineAndEnvironment) {
  ::setenv("TMPDIR", "/var/tmp", 1);
  Java(
      "/usr/bin/env > ../env.txt\nfor a in \"$@\"; do echo \"$a\"; done > ../args.txt\n/bin/pwd > ../pwd.txt\n"
      "echo 'err line' >&2\necho '' >&2\necho port=1\nexec /bin/sleep 1000\n");
  launcher = std::make_shared<Launcher>(
      ctx, events,
      LauncherConfig{.work_dir = work.path(), .home_path = "/opt/provider home", .main_class = "tarvelo.Main"});
  ASSERT_TRUE(Start().ok());
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(WaitForLog("err line"));
  EXPECT_TRUE(WaitForLog(""));
  const fs::path root = work.path();
  // The shell adds PWD itself; the agent passes exactly two variables.
  std::string env = Read(root / "env.txt");
  EXPECT_EQ(env,
            "ORVAJCEPROV_HOME=/opt/provider home\nTMPDIR=/var/tmp\nPWD=" + (root / "corvik-agent").string() + "\n");
  EXPECT_EQ(Read(root / "args.txt"),
            "-Xms64m\n-Xmx512m\n-Dfile.encoding=utf-8\n-cp\nlib/main.jar:/opt/provider home/*\ntarvelo.Main\n");
  EXPECT_EQ(Read(root / "pwd.txt"), (root / "corvik-agent").string() + "\n");
}

TEST_F(LauncherTest, AServiceThatEndsIsStartedAgainByTheNextOperation) {
  asio::io_context& loop = io;
  testing::FakeCryptoService service(
      loop, [](const testing::CryptoRequest&) { return testing::CryptoReply{testing::U8(0) + testing::I32(0)}; });
  const std::string port = service.host().substr(service.host().find(':') + 1);
  Java("echo $$ >> ../pids.txt\necho port=" + port + "\nexec /bin/sleep 1000\n");
  auto first = Start();
  ASSERT_TRUE(first.ok());
  auto ids = RunFor(io, (*first)->EnumerateKeyContainers(ctx));
  ASSERT_TRUE(ids && ids->ok()) << ErrText(ids ? ids->error() : nullptr);

  // Killed from outside: logged, and the next operation starts a new child.
  pid_t pid = std::stoi(Read(fs::path(work.path()) / "pids.txt"));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(WaitForLog("Corvik stopped with error: signal: killed"));
  auto second = Start();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->get(), first->get());
  std::string pids = Read(fs::path(work.path()) / "pids.txt");
  EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 2);
}

// A run reports in a fixed order: "Corvik launched" first, then the end of the output, the end
// of the error output, and last how the child ended.
TEST_F(LauncherTest, ARunReportsItsEndInOrder) {
  Java("echo 'err 1' >&2\necho port=4242\necho 'err 2' >&2\necho after\nexit 0\n");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    logged.clear();
    launcher = std::make_shared<Launcher>(ctx, events, LauncherConfig{.work_dir = work.path(), .start_limit = 2s});
    ASSERT_TRUE(Start().ok());
    ASSERT_TRUE(WaitForLog("Corvik stopped")) << ::testing::PrintToString(logged);
    ASSERT_TRUE(WaitForLog("Stdout pipeline read finished")) << ::testing::PrintToString(logged);
    ASSERT_TRUE(WaitForLog("Stderr pipeline read finished")) << ::testing::PrintToString(logged);
    auto at = [&](const std::string& line) { return std::find(logged.begin(), logged.end(), line) - logged.begin(); };
    EXPECT_LT(at("Corvik launched"), at("Stdout pipeline read finished"));
    EXPECT_LT(at("err 1"), at("Stderr pipeline read finished"));
    EXPECT_LT(at("err 2"), at("Stderr pipeline read finished"));
    EXPECT_LT(at("Stdout pipeline read finished"), at("Stderr pipeline read finished"));
    EXPECT_EQ(logged.back(), "Corvik stopped") << ::testing::PrintToString(logged);
    EXPECT_EQ(logged.size(), 6u) << ::testing::PrintToString(logged);
  }
}

// Operations that arrive together while no service runs share one start: one child.
TEST_F(LauncherTest, TwoOperationsAtOnceStartOneChild) {
  testing::FakeCryptoService service(
      io, [](const testing::CryptoRequest&) { return testing::CryptoReply{testing::U8(0) + testing::I32(0)}; });
  const std::string port = service.host().substr(service.host().find(':') + 1);
  Java("echo started >> ../starts.txt\necho port=" + port + "\nexec /bin/sleep 1000\n");
  auto facade = std::make_shared<Corvik>(nullptr, events, launcher, "", /*validate_signature=*/false);
  std::optional<Result<std::vector<key::KeyContainerID>>> first, second;
  xctx::Go(io.get_executor(), "first operation", EnumerateInto(facade, ctx, &first));
  xctx::Go(io.get_executor(), "second operation", EnumerateInto(facade, ctx, &second));
  ASSERT_TRUE(RunUntil([&] { return first && second; }, 10s));
  EXPECT_TRUE(first->ok()) << ErrText(first->error());
  EXPECT_TRUE(second->ok()) << ErrText(second->error());
  EXPECT_EQ(Read(fs::path(work.path()) / "starts.txt"), "started\n");
  EXPECT_EQ(Count(logged, "Corvik launched"), 1);
}

// A loopback port on which nothing listens (for as long as nobody takes it).
std::string PortNobodyListensOn() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no loopback port";
  }
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

// A service killed a moment ago whose end the launcher has not seen yet, or one that closed its
// sockets and is about to end (as a killed one does for a moment): its port refuses the dial,
// and the operation is made once more on a service started afresh. A service that runs and
// refuses has given its answer: the operation fails, and the service is left alone.
TEST_F(LauncherTest, AnOperationRefusedByAServiceThatHasEndedIsMadeOnANewOne) {
  testing::FakeCryptoService service(
      io, [](const testing::CryptoRequest&) { return testing::CryptoReply{testing::U8(0) + testing::I32(0)}; });
  const std::string port = service.host().substr(service.host().find(':') + 1);
  const std::string nobody = PortNobodyListensOn();
  const fs::path starts = fs::path(work.path()) / "starts.txt";
  struct Case {
    std::string name;
    bool killed;
    std::string first_then;  // what the first child does after announcing its port
    bool made_again;
  };
  for (const auto& c : std::vector<Case>{{"killed, its end not yet seen", true, "exec /bin/sleep 1000", true},
                                         {"ending", false, "/bin/sleep 0.3", true},
                                         {"running", false, "exec /bin/sleep 1000", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(starts);
    logged.clear();
    launcher = std::make_shared<Launcher>(
        ctx, events, LauncherConfig{.work_dir = work.path(), .start_limit = 2s, .refused_grace = 1s});
    // The first child announces the port nobody listens on; a second, the service's.
    Java("echo $$ >> ../starts.txt\nif [ $(wc -l < ../starts.txt) -eq 1 ]; then echo port=" + nobody + "; " +
         c.first_then + "; else echo port=" + port + "; exec /bin/sleep 1000; fi\n");
    ASSERT_TRUE(Start().ok());
    if (c.killed) {
      // Ended while the loop stands still: the launcher cannot have seen it.
      const pid_t pid = std::stoi(Read(starts));
      ::kill(pid, SIGKILL);
      const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
      for (int i = 0; i < 500 && Read(stat).find(") Z ") == std::string::npos; ++i) ::usleep(10000);
      ASSERT_NE(Read(stat).find(") Z "), std::string::npos) << "the child has not ended";
    }
    auto facade = std::make_shared<Corvik>(nullptr, events, launcher, "", /*validate_signature=*/false);
    auto ids = RunFor(io, facade->EnumerateKeyContainers(ctx), 10s);
    ASSERT_TRUE(ids.has_value());
    const std::string started = Read(starts);
    if (c.made_again) {
      EXPECT_TRUE(ids->ok()) << ErrText(ids->error());
      EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 2) << started;
    } else {
      EXPECT_EQ(ErrText(ids->error()), "dial tcp 127.0.0.1:" + nobody + ": Connection refused");
      EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1) << started;
      EXPECT_EQ(Count(logged, "Corvik stopped with error: signal: killed"), 0) << ::testing::PrintToString(logged);
    }
  }
}

// Once the launcher's context has ended no child is started: neither by a new operation nor by
// one that was waiting for the start that the end cut short.
TEST_F(LauncherTest, NothingStartsOnceTheContextHasEnded) {
  Java("echo started >> ../starts.txt\nexec /bin/sleep 1000\n");  // never announces its port
  std::optional<StartResult> first, second;
  xctx::Go(io.get_executor(), "first start", StartInto(launcher, &first));
  xctx::Go(io.get_executor(), "second start", StartInto(launcher, &second));
  // The whole line, not just the file: the shell creates the file before it writes to it.
  ASSERT_TRUE(RunUntil([&] { return Read(fs::path(work.path()) / "starts.txt") == "started\n"; }));
  ctx->Cancel();
  ASSERT_TRUE(RunUntil([&] { return first && second; }));
  EXPECT_EQ(ErrText(first->error()), "Can't start Corvik");
  EXPECT_EQ(ErrText(second->error()), "Can't start Corvik");
  ASSERT_TRUE(WaitForLog("Corvik stopped with error: signal: killed"));
  EXPECT_EQ(ErrText(Start().error()), "Can't start Corvik");
  Drain(io);
  // One run, one child: every run that starts a child ends with a line of how it stopped, and
  // no other run is made.
  EXPECT_EQ(Count(logged, "Corvik stopped with error: signal: killed"), 1) << ::testing::PrintToString(logged);
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& line) { return line.rfind("Corvik stopped", 0) == 0; }),
            1)
      << ::testing::PrintToString(logged);
  EXPECT_EQ(Count(logged, "Stdout pipeline read finished"), 1) << ::testing::PrintToString(logged);
  EXPECT_EQ(Read(fs::path(work.path()) / "starts.txt"), "started\n");
}

Task<void> CertificateInto(std::shared_ptr<Corvik> facade, xctx::Ctx ctx, std::string container,
                           std::optional<Result<domain::Certificate>>* out) {
  *out = co_await facade->GetCertificate(ctx, std::move(container));
}

// A crypto service that answers by the container asked for: garbage of several kinds, or nothing
// at all (it keeps the connection and says on its error output when the agent closes it). A
// listing gets an empty list.
const char* const kHostileService = R"(
import socket, struct, sys, threading
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print("port=%d" % s.getsockname()[1], flush=True)
def read(c, n):
    b = b""
    while len(b) < n:
        more = c.recv(n - len(b))
        if not more: raise EOFError
        b += more
    return b
def serve(c):
    try:
        if read(c, 1) == b"\x01":
            c.sendall(b"\x00" + struct.pack("!i", 0)); return
        name = read(c, struct.unpack("!i", read(c, 4))[0]).decode()
        if name == "garbage:negative": c.sendall(b"\x00" + struct.pack("!i", -5))
        elif name == "garbage:cut": c.sendall(b"\x00" + struct.pack("!i", 0x7fffffff) + b"a few bytes")
        elif name == "garbage:nothing": pass
        elif name == "garbage:status": c.sendall(b"\xee" + struct.pack("!i", 3) + b"\xff\xfe\x1b")
        elif name == "stall:x":
            while c.recv(100): pass
            print("stalled connection closed", file=sys.stderr, flush=True)
    except EOFError:
        pass
    finally:
        c.close()
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
)";

// A crypto service that answers garbage or stalls: each operation fails with its own clear error
// or waits for its caller, the others go on meanwhile, and the one child keeps serving.
TEST_F(LauncherTest, AServiceThatAnswersGarbageOrStallsFailsOnlyThoseOperations) {
  std::ofstream(fs::path(work.path()) / "service.py") << kHostileService;
  Java("exec /usr/bin/python3 ../service.py\n");
  auto facade = std::make_shared<Corvik>(nullptr, events, launcher, "", /*validate_signature=*/false);

  auto stall_ctx = ctx->Child();
  std::optional<Result<domain::Certificate>> stalled;
  xctx::Go(io.get_executor(), "stalled operation", CertificateInto(facade, stall_ctx, "stall:x", &stalled));

  struct Case {
    std::string container;
    std::string error;  // a part of it
  };
  for (const auto& c : std::vector<Case>{
           {"garbage:negative", "negative length"},
           {"garbage:cut", "unexpected EOF"},
           {"garbage:nothing", "EOF"},
           {"garbage:status", "unknown status 238"},
       }) {
    SCOPED_TRACE(c.container);
    std::optional<Result<domain::Certificate>> got;
    xctx::Go(io.get_executor(), "operation", CertificateInto(facade, ctx, c.container, &got));
    ASSERT_TRUE(RunUntil([&] { return got.has_value(); }, 10s));
    ASSERT_FALSE(got->ok());
    EXPECT_THAT(ErrText(got->error()), HasSubstr(c.error));
  }
  std::optional<Result<std::vector<key::KeyContainerID>>> listed;
  xctx::Go(io.get_executor(), "listing", EnumerateInto(facade, ctx, &listed));
  ASSERT_TRUE(RunUntil([&] { return listed.has_value(); }, 10s));
  EXPECT_TRUE(listed->ok()) << ErrText(listed->error());

  // The stalled operation waits for its caller alone, and its end closes the connection.
  EXPECT_FALSE(stalled.has_value());
  stall_ctx->Cancel();
  ASSERT_TRUE(RunUntil([&] { return stalled.has_value(); }, 2s));
  EXPECT_TRUE(Is(stalled->error(), xctx::Canceled())) << ErrText(stalled->error());
  EXPECT_TRUE(WaitForLog("stalled connection closed")) << ::testing::PrintToString(logged);
  EXPECT_EQ(Count(logged, "Corvik launched"), 1) << ::testing::PrintToString(logged);
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& line) { return line.rfind("Corvik stopped", 0) == 0; }),
            0)
      << ::testing::PrintToString(logged);
}

// A listener of another user squats on the port the service announced (it took the port first,
// or the service announced the wrong one): the operation is refused before one byte, the
// password above all, reaches it.
TEST_F(LauncherTest, AServicePortSquattedByAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a listener as another user needs root";
  testing::Child squatter(testing::ListenerOfAnotherUser());
  ASSERT_TRUE(squatter.WaitForOutput("\n")) << squatter.Output();
  Java("echo port=" + testing::ListenerPort(squatter) + "\nexec /bin/sleep 1000\n");
  auto facade = std::make_shared<Corvik>(nullptr, events, launcher, "", /*validate_signature=*/false);
  auto signed_ = RunFor(
      io, facade->GenerateSignature(ctx, {{"A1B2", "le-77"}, domain::Secret("Canary-key-password"), {1, 2}, {}}), 10s);
  ASSERT_TRUE(signed_.has_value());
  ASSERT_FALSE(signed_->ok());
  EXPECT_THAT(ErrText(signed_->error()), HasSubstr("belongs to another user (uid 65534)"));
  Drain(io);
  ASSERT_TRUE(squatter.WaitForOutput(";")) << squatter.Output();
  EXPECT_THAT(squatter.Output(), HasSubstr("got=0;")) << "nothing may be sent";
}

TEST(LinePipeTest, SplitsLines) {
  asio::io_context io;
  xpipe::WriterToChannelPipe pipe(io.get_executor());
  std::vector<std::string> lines;
  // Bytes written before anyone asks for the queue wait.
  RunFor(io, pipe.Write("early\r\n"));
  auto rx = pipe.Ch();
  xctx::Go(io.get_executor(), "line reader", ReadLines(rx, &lines));
  RunFor(io, pipe.Write("a\n\nb\r\r\n"));
  RunFor(io, pipe.Write("par"));
  RunFor(io, pipe.Write("tial\nno final line feed"));
  pipe.Close();
  Drain(io);
  EXPECT_THAT(lines, ElementsAre("early", "a", "", "b", "partial", "<end>"));
}

}  // namespace
}  // namespace tarvelo::corvik

namespace tarvelo::corvik {
namespace {

TEST_F(LauncherTest, WithValidationOffNothingIsStartedToValidate) {
  Java("echo started >> ../starts.txt\necho port=1\nexec /bin/sleep 1000\n");
  Corvik facade(nullptr, events, launcher, "", /*validate_signature=*/false);
  auto err = RunFor(io, facade.ValidateSignature(ctx, {{1}, {2}}));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, nullptr);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(work.path()) / "starts.txt"));

  Corvik validating(nullptr, events, launcher, "", /*validate_signature=*/true);
  err = RunFor(io, validating.ValidateSignature(ctx, {{1}, {2}}));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(*err, nullptr) << "with validation on the service is asked (and here it is not there)";
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(work.path()) / "starts.txt"));
}

}  // namespace
}  // namespace tarvelo::corvik

namespace tarvelo::corvik {
namespace {

TEST(LauncherEnvironmentTest, TmpdirFallsBackToSlashTmp) {
  asio::io_context io;
  Launcher launcher(xctx::Context::Background(io.get_executor()), nullptr,
                    LauncherConfig{.work_dir = "/w", .home_path = "/h", .main_class = "M"});
  for (const char* value : {static_cast<const char*>(nullptr), "", "/var/tmp"}) {
    if (value)
      ::setenv("TMPDIR", value, 1);
    else
      ::unsetenv("TMPDIR");
    const std::string want = value && *value ? value : "/tmp";
    EXPECT_THAT(launcher.Environment(), ::testing::ElementsAre("ORVAJCEPROV_HOME=/h", "TMPDIR=" + want));
  }
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tarvelo::corvik
