/*
 * Runs the launcher against a real child process, a Python script standing in for the application,
 * and checks what was logged and how each start looked from inside the child. Evidence comes back
 * by two routes: the launcher's lines land in a recording logger, while the script appends one
 * line per start to a file named in an inherited environment variable. The event loop moves only
 * while a helper runs it, so a test starts the launcher, turns the loop until the expected
 * evidence appears, then cancels the context and expects the loop to run out of work. Current
 * folder, environment and standard error are process-wide, so whatever a test changes there is put
 * back.
 */
#include "infrastructure/agentui/launcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "support/fake_progress.h"
#include "support/loop.h"
#include "support/process.h"
#include "support/recording_logger.h"
#include "support/store.h"

namespace tarvelo::agentui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The expected port line and the argument check in the first test spell this number out, so all
// three must change together.
constexpr int kPort = 47111;
const std::string kStarting = "starting agentUI...";
const std::string kPortLine = "agentUI server port:  47111";
const std::string kRestart = "restart UI...";

// What one start of the scripted application found.
struct AppStart {
  pid_t pid = -1;
  std::string argv, cwd, pwd, mark, fd0, fd1, fd2;
  // The script starts from -1 too, so a setting that could not be read cannot pass for SIGTERM.
  int pdeathsig = -1;
};

// The application: a script that records how it was started, one tab-separated line per start,
// writes to its standard output and error as a real application does (a stream it cannot write
// ends it with status 1, which the tests see as an error line), and then behaves as told. It
// reads its own parent-death signal, so it must be the process started itself (a child of it
// would not inherit that setting).
const char* kRecorder = R"(#!/usr/bin/python3
import ctypes, os, signal, sys, time
deathsig = ctypes.c_int(-1)
ctypes.CDLL(None).prctl(2, ctypes.byref(deathsig), 0, 0, 0)  # PR_GET_PDEATHSIG
with open("/proc/self/environ", "rb") as f:
    pwd = [e[4:].decode() for e in f.read().split(b"\0") if e.startswith(b"PWD=")]
fields = [str(os.getpid()), " ".join(sys.argv), os.getcwd(), ",".join(pwd), os.environ.get("LAUNCHER_TEST_MARK", "-")]
fields += [os.readlink("/proc/self/fd/%d" % fd) for fd in range(3)] + [str(deathsig.value)]
with open(os.environ["LAUNCHER_TEST_RECORD"], "a") as f:
    f.write("\t".join(fields) + "\n")
print("started", flush=True)
print("a line on standard error", file=sys.stderr, flush=True)
)";

// Member order matters: ctx is built from io's executor, and app and record from work's path, so
// io and work must be declared first.
struct UiLauncherTest : ::testing::Test {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  testing::TempDir work;
  testing::FakeProgress progress;
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  fs::path app = fs::path(work.path()) / "agent-ui";
  fs::path record = fs::path(work.path()) / "starts";
  fs::path cwd_before = fs::current_path();
  std::string pwd_before;

  void SetUp() override {
    // The application's folder is found relative to the agent's current folder.
    fs::current_path(work.path());
    fs::create_directories(app);
    std::ofstream(app / "version.txt") << "1.3.13";
    ::setenv("LAUNCHER_TEST_RECORD", record.c_str(), 1);
    ::setenv("LAUNCHER_TEST_MARK", "inherited", 1);
    // Copied into a string before the next setenv, which may invalidate the pointer getenv
    // returned. An unset PWD is kept as empty.
    pwd_before = std::getenv("PWD") ? std::getenv("PWD") : "";
    ::setenv("PWD", "/the/agents/own/folder", 1);
  }
  void TearDown() override {
    // Every application is killed and the launcher's task ends: the loop runs out of work.
    ctx->Cancel();
    // A loop that has run out of work stays stopped and would return from run_for at once, so it
    // is restarted to let the cancellation be handled.
    io.restart();
    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << "the launcher is still waiting after its run ended";
    // Signal 0 delivers nothing and only asks whether the process exists. A dead child that nobody
    // has waited for still exists, so ESRCH shows that it was reaped as well as killed.
    for (const auto& r : Runs())
      EXPECT_EQ(::kill(r.pid, 0) == 0 ? 0 : errno, ESRCH) << "an application outlived the run";
    ::unsetenv("LAUNCHER_TEST_RECORD");
    ::unsetenv("LAUNCHER_TEST_MARK");
    ::setenv("PWD", pwd_before.c_str(), 1);
    fs::current_path(cwd_before);
  }

  LaunchOptions Options(std::chrono::steady_clock::duration pause = 20ms) {
    LaunchOptions o;
    o.packages.store_url = "http://127.0.0.1:1";
    o.packages.http.proxy = xproxy::Config{};
    o.packages.exe_dir = work.path();
    o.pause = pause;
    o.log = log;
    return o;
  }
  // Writes the application: the recorder, then behaviour (Python).
  void App(const std::string& behaviour, mode_t mode = 0755) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything can start it. A newly created file has no execute bit, hence the explicit mode
    // afterwards.
    std::ofstream(app / "agent-ui") << kRecorder << behaviour << "\n";
    ::chmod((app / "agent-ui").c_str(), mode);
  }
  // A null result means success. Running out of time is turned into an error, so a test comparing
  // with nullptr fails instead of reading an empty result.
  Err StartLauncher(LaunchOptions options) {
    auto err = testing::RunFor(io, Start(ctx, progress, kPort, std::move(options)), 10s);
    return err ? *err : xerror::New("Start did not finish");
  }
  // Before the first start there is no record file; the stream then fails to open and the result
  // is empty.
  std::vector<AppStart> Runs() const {
    std::vector<AppStart> runs;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      // getline reaches the end of the file only when the last line has no newline yet; that start
      // is picked up by a later call.
      if (in.eof()) break;  // a line still being written
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      // Nine fields: five about the process, three descriptors and the death signal. The braces
      // below fill AppStart by position, so its members must keep the script's order.
      if (f.size() != 9) continue;
      runs.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4], f[5], f[6], f[7], std::stoi(f[8])});
    }
    return runs;
  }
  // Runs the loop until done() holds; false when it does not within the limit.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The condition is tested before the deadline, so one that already holds returns true without
    // turning the loop. Slices of 10ms bound how long a change goes unnoticed.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_for(10ms);
    }
    return true;
  }
  long Logged(const std::string& line) const {
    auto lines = log->Lines();
    return std::count(lines.begin(), lines.end(), line);
  }
  // The first n lines logged.
  std::vector<std::string> FirstLines(size_t n) const {
    auto lines = log->Lines();
    // The min keeps resize from padding a short log with empty strings, so a mismatch shows just
    // the lines that were logged.
    lines.resize(std::min(n, lines.size()));
    return lines;
  }
  // Ends the run and lets the launcher finish; false when it does not end promptly.
  bool EndRun() {
    ctx->Cancel();
    io.restart();
    // run_for returns early once no work is left, and stopped() is then true. If the 5s run out
    // first, work is still pending and the result is false.
    io.run_for(5s);
    return io.stopped();
  }
};

TEST_F(UiLauncherTest, AnApplicationThatEndsIsStartedAgainTheSameWayEachTime) {
  App("sys.exit(0)");
  ASSERT_EQ(StartLauncher(Options()), nullptr);
  // The log and the record are written by different processes, so both are awaited. Two restarts
  // make three starts: 3 + 3 + 2 = 8 lines.
  ASSERT_TRUE(RunUntil([&] { return Logged(kRestart) >= 2 && Runs().size() >= 3; }));
  // A normal end is no error: only the start lines and the restarts.
  EXPECT_THAT(FirstLines(8),
              ElementsAre(kStarting, kPortLine, kRestart, kStarting, kPortLine, kRestart, kStarting, kPortLine));
  const std::string folder = (fs::path(work.path()) / "agent-ui").string();
  for (const auto& run : Runs()) {
    EXPECT_EQ(run.argv, "./agent-ui --port=47111 --no-sandbox");
    // The kernel reports the working folder with symbolic links resolved, while PWD is expected to
    // keep the path as it was composed, so only this side is made canonical.
    EXPECT_EQ(run.cwd, fs::canonical(folder).string());
    EXPECT_EQ(run.pwd, folder) << "one PWD, the absolute application folder";
    EXPECT_EQ(run.mark, "inherited") << "the agent's own environment";
    EXPECT_EQ(run.fd0, "/dev/null");
    EXPECT_EQ(run.fd1, "/dev/null");
    EXPECT_EQ(run.fd2, "/dev/null");
    EXPECT_EQ(run.pdeathsig, SIGTERM);
  }
}

TEST_F(UiLauncherTest, AFailedRunIsLoggedAndRetried) {
  struct Case {
    std::string name;
    std::function<void()> make_app;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit status", [&] { App("sys.exit(3)"); }, "exit status 3"},
      {"killed by a signal", [&] { App("os.kill(os.getpid(), signal.SIGTERM)"); }, "signal: terminated"},
      {"missing program", [] {}, "fork/exec ./agent-ui: No such file or directory"},
      {"not executable", [&] { App("sys.exit(0)", 0644); }, "fork/exec ./agent-ui: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(app / "agent-ui");
    c.make_app();
    // Each case needs its own logger and context: EndRun has cancelled the previous context, and
    // old lines would count towards the six. Options() reads log, so it must be replaced first.
    log = std::make_shared<testing::RecordingLogger>();
    ctx = xctx::Context::Background(io.get_executor());
    ASSERT_EQ(StartLauncher(Options()), nullptr);
    ASSERT_TRUE(RunUntil([&] { return log->Lines().size() >= 6; }));
    EXPECT_THAT(FirstLines(6), ElementsAre(kStarting, kPortLine, c.error, kRestart, kStarting, kPortLine));
    EXPECT_TRUE(EndRun());
  }
}

TEST_F(UiLauncherTest, EndingTheRunKillsTheApplicationAndStartsNoOther) {
  // It ignores SIGTERM: only SIGKILL ends it.
  App("signal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(60)");
  ASSERT_EQ(StartLauncher(Options()), nullptr);
  ASSERT_TRUE(RunUntil([&] { return Runs().size() == 1; }));
  const pid_t pid = Runs()[0].pid;
  ASSERT_TRUE(EndRun()) << "the launcher did not end with the run";
  EXPECT_THAT(log->Lines(), ElementsAre(kStarting, kPortLine, "signal: killed"));
  EXPECT_EQ(::kill(pid, 0) == 0 ? 0 : errno, ESRCH);
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(UiLauncherTest, EndingTheRunDuringThePauseEndsTheLauncherAtOnce) {
  App("sys.exit(3)");
  // An hour is far beyond EndRun's 5s, so the loop can only empty in time if cancelling cuts the
  // pause short. The missing restart line shows that it is logged after the pause.
  ASSERT_EQ(StartLauncher(Options(std::chrono::hours(1))), nullptr);
  ASSERT_TRUE(RunUntil([&] { return Logged("exit status 3") == 1; }));
  ASSERT_TRUE(EndRun()) << "the pause outlived the run";
  EXPECT_THAT(log->Lines(), ElementsAre(kStarting, kPortLine, "exit status 3"));
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(UiLauncherTest, AFailedPackageCheckIsReturnedAndNothingStarts) {
  // The application is there and runnable, so an empty record means the launcher held back, not
  // that there was nothing to start.
  App("sys.exit(0)");
  fs::remove(app / "version.txt");
  testing::TestStore store;  // without the archive
  auto options = Options();
  options.packages.store_url = store.base_url();
  options.package.sha256 = std::string(64, 'a');  // whatever this build pins
  Err err = StartLauncher(options);
  EXPECT_THAT(ErrText(err), StartsWith("can't get agent-ui zip, http status is 404"));
  EXPECT_THAT(progress.events, ::testing::Contains("step:UI"));
  EXPECT_TRUE(EndRun()) << "a task was started";
  EXPECT_THAT(log->Lines(), IsEmpty());
  EXPECT_THAT(Runs(), IsEmpty());
}

TEST_F(UiLauncherTest, WithoutALoggerTheLinesGoToStandardErrorWithTheTime) {
  App("sys.exit(0)");
  const fs::path captured = fs::path(work.path()) / "stderr";
  // Keeps the real standard error for restoring. From the redirection until then no ASSERT may be
  // used, since it would return with the stream still redirected; results are stored and checked
  // afterwards.
  const int saved = ::dup(2);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  auto options = Options();
  options.log = nullptr;
  Err err = StartLauncher(options);
  // Opens the file afresh on each call, so it sees whatever has been written so far.
  auto read = [&] {
    std::ifstream in(captured);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  bool restarted = RunUntil([&] { return read().find(kRestart) != std::string::npos; });
  bool ended = EndRun();
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(ended);
  EXPECT_THAT(log->Lines(), IsEmpty());
  std::vector<std::string> lines;
  std::stringstream text(read());
  for (std::string line; std::getline(text, line);) {
    static const std::regex kPrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::smatch m;
    // match_continuous ties the match to the start of the line, so a time further along does not
    // count. What follows the prefix is the message itself.
    ASSERT_TRUE(std::regex_search(line, m, kPrefix, std::regex_constants::match_continuous)) << line;
    lines.push_back(m.suffix());
  }
  // The launcher keeps restarting until the run ends, so the number of lines varies and just the
  // first three are compared.
  lines.resize(std::min<size_t>(3, lines.size()));
  EXPECT_THAT(lines, ElementsAreArray({kStarting, kPortLine, kRestart}));
}

}  // namespace
}  // namespace tarvelo::agentui
