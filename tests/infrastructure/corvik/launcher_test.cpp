#include "infrastructure/corvik/launcher.h"
#include "infrastructure/corvik/corvik.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

// A launcher whose "Java" is a shell script of the test's own.
struct LauncherTest : ::testing::Test {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  TempDir work;
  Events events = xchan::Safe<std::string>::Make(io.get_executor());
  std::vector<std::string> logged;
  std::shared_ptr<Launcher> launcher;

  void SetUp() override {
    fs::create_directories(fs::path(work.path()) / "corvik-agent/bin");
    // The facade's event task, in short.
    asio::co_spawn(
        io,
        [](Events e, std::vector<std::string>* out) -> Task<void> {
          while (auto line = co_await e->Receive()) out->push_back(*line);
        }(events, &logged),
        asio::detached);
    launcher = std::make_shared<Launcher>(ctx, events,
                                          LauncherConfig{.work_dir = work.path(),
                                                         .home_path = "/opt/provider home",
                                                         .main_class = "tarvelo.Main",
                                                         .start_limit = 2s,
                                                         .check_peer_user = true});
  }
  void TearDown() override {
    ctx->Cancel();
    for (int i = 0; i < 50; ++i) testing::Drain(io), ::usleep(10000);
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
  bool WaitForLog(const std::string& line) {
    for (int i = 0; i < 300; ++i) {
      if (std::find(logged.begin(), logged.end(), line) != logged.end()) return true;
      io.restart();
      io.run_for(10ms);
    }
    return false;
  }
};

TEST_F(LauncherTest, FindsThePortLineAmongOtherOutput) {
  struct Case {
    std::string output;
    std::string host;
  };
  for (const auto& c : std::vector<Case>{
           {"printf 'port = 1\\nport=1=2\\nhello\\nport=4242\\nport=5\\n'", "127.0.0.1:4242"},
           {"printf 'port=77\\r\\n'", "127.0.0.1:77"},
           {"printf 'port=abc\\n'", "127.0.0.1:abc"},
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
  fs::remove(fs::path(work.path()) / "corvik-agent/bin/java");
  logged.clear();
  EXPECT_EQ(ErrText(Start().error()), "Can't start Corvik");
  EXPECT_TRUE(WaitForLog("Corvik stopped with error: fork/exec bin/java: No such file or directory"));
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

TEST(LinePipeTest, SplitsLines) {
  asio::io_context io;
  xpipe::WriterToChannelPipe pipe(io.get_executor());
  std::vector<std::string> lines;
  // Bytes written before anyone asks for the queue wait.
  RunFor(io, pipe.Write("early\r\n"));
  auto rx = pipe.Ch();
  asio::co_spawn(
      io,
      [](xchan::Receiver<std::string> r, std::vector<std::string>* out) -> Task<void> {
        while (auto line = co_await r.Receive()) out->push_back(*line);
        out->push_back("<end>");
      }(rx, &lines),
      asio::detached);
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
