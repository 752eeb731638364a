// The agent binary as a user meets it: command line, exit statuses, the single-instance lock
// and signals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "build_config.h"
#include "support/process.h"

namespace tarvelo {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;

const std::string kAgent = AGENT_BINARY;
const std::string kFastAgent = FAST_AGENT_BINARY;

std::string VersionLine() {
  return "Version: 0.14.25, git commit: " + std::string(build::kGitCommit) +
         ", build time: " + std::string(build::kBuildTime) + "\n";
}

std::string NormalUsage() {
  return VersionLine() + "Usage of " + kAgent +
         ":\n"
         "  -dev-server\n"
         "    \tconnect to dev server\n"
         "  -test-server\n"
         "    \tconnect to test server\n";
}

std::string DevUsage() {
  return VersionLine() + "Usage of " + kAgent +
         ":\n"
         "  -console\n"
         "    \tshow console\n"
         "  -dev-server\n"
         "    \tconnect to dev server\n"
         "  -dev-updates\n"
         "    \tupdate to non-stable dev builds\n"
         "  -no-embedded-ui\n"
         "    \tdisable embedded UI, progress will be written to console\n"
         "  -no-install\n"
         "    \tskip installation step\n"
         "  -no-ui\n"
         "    \tdisable UI\n"
         "  -no-update\n"
         "    \tskip update step\n"
         "  -server-addr string\n"
         "    \tserver addr (default \"" +
         std::string(build::kProdServer) +
         "\")\n"
         "  -store-url string\n"
         "    \tdownload store url (default \"" +
         std::string(build::kStoreUrl) +
         "\")\n"
         "  -test-server\n"
         "    \tconnect to test server\n"
         "  -ws-listen-addr string\n"
         "    \tweb-socket listen addr (default \"127.0.0.1:0\")\n";
}

struct AgentTest : ::testing::Test {
  TempDir home;

  ProcessOptions Options(const std::string& binary, std::vector<std::string> args, const char* dev_mode) {
    ProcessOptions o;
    o.argv = {binary};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set["HOME"] = home.path();
    o.env_unset = {"DEV_MODE", "DISPLAY", "WAYLAND_DISPLAY"};
    if (dev_mode) o.env_set["DEV_MODE"] = dev_mode;
    return o;
  }
  // A developer-mode agent on the console that stays where it is started (home), asks no store
  // and starts no UI application.
  ProcessOptions Running(const std::string& binary = kFastAgent) {
    auto o = Options(binary, {"-no-install", "-no-embedded-ui", "-no-update", "-no-ui"}, "true");
    o.cwd = home.path();
    return o;
  }
};

TEST_F(AgentTest, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    const char* dev_mode;
    int status;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"-h"}, nullptr, 0, NormalUsage()},
      {{"--help"}, nullptr, 0, NormalUsage()},
      {{"-help"}, "true", 0, DevUsage()},
      {{"-no-ui"}, nullptr, 2, "flag provided but not defined: -no-ui\n" + NormalUsage()},
      {{"-no-ui"}, "TRUE", 2, "flag provided but not defined: -no-ui\n" + NormalUsage()},
      {{"-no-ui"}, "1", 2, "flag provided but not defined: -no-ui\n" + NormalUsage()},
      {{"-test-server", "--bogus=1"}, "true", 2, "flag provided but not defined: -bogus\n" + DevUsage()},
      {{"-no-install=maybe"}, "true", 2, "invalid boolean value \"maybe\" for -no-install: parse error\n" + DevUsage()},
      {{"-test-server="}, nullptr, 2, "invalid boolean value \"\" for -test-server: parse error\n" + NormalUsage()},
      {{"-server-addr"}, "true", 2, "flag needs an argument: -server-addr\n" + DevUsage()},
      {{"---x"}, nullptr, 2, "bad flag syntax: ---x\n" + NormalUsage()},
      {{"-=x"}, nullptr, 2, "bad flag syntax: -=x\n" + NormalUsage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " DEV_MODE=" + (c.dev_mode ? c.dev_mode : "(unset)"));
    auto result = RunProcess(Options(kAgent, c.args, c.dev_mode));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST_F(AgentTest, ContradictoryUpdateFlagsExitWithStatusOne) {
  auto result = RunProcess(Options(kAgent, {"-no-update", "-dev-updates"}, "true"));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output,
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Ошибка при инициализации настроек: "
                           "illegal configuration: no-update and dev-updates flags are mutually exclusive\n"));
}

TEST_F(AgentTest, SigtermDuringARunEndsWithStatusZero) {
  Child agent(Running(kAgent));
  ASSERT_TRUE(agent.WaitForOutput(" Start agent UI...\n")) << agent.Output();
  EXPECT_THAT(agent.Output(), HasSubstr(" Info\n"));
  EXPECT_THAT(agent.Output(), HasSubstr(" Version: 0.14.25\n"));
  EXPECT_THAT(agent.Output(), HasSubstr(" Build time: " + std::string(build::kBuildTime) + "\n"));
  EXPECT_THAT(agent.Output(), HasSubstr(" Process\n"));
  EXPECT_THAT(agent.Output(), HasSubstr(" Check duplicate...\n"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), std::optional<int>(0));
  EXPECT_THAT(agent.Output(), HasSubstr(" Exit reason: context canceled\n"));
}

TEST_F(AgentTest, ASecondAgentIsRefusedAndTheFirstCarriesOn) {
  Child first(Running());
  ASSERT_TRUE(first.WaitForOutput(" Start agent UI...\n")) << first.Output();

  auto second = RunProcess(Running());
  EXPECT_EQ(second.status, 0);
  EXPECT_THAT(second.output, HasSubstr(" Duplicate process found\n"));
  EXPECT_THAT(second.output, HasSubstr(" ERROR: Приложение уже запущено: timeout acquiring mutex\n"));
  EXPECT_THAT(second.output, Not(HasSubstr(" OK\n")));

  EXPECT_EQ(first.Wait(100ms), std::nullopt) << "the first agent must not be disturbed";
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), std::optional<int>(0));

  // Once the first has gone the lock is free again.
  Child third(Running());
  EXPECT_TRUE(third.WaitForOutput(" Start agent UI...\n")) << third.Output();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(), std::optional<int>(0));
}

TEST_F(AgentTest, AnAgentWaitingForTheLockGoesOnWhenItIsReleased) {
  Child first(Running());
  ASSERT_TRUE(first.WaitForOutput(" Start agent UI...\n")) << first.Output();
  Child second(Running());
  ASSERT_TRUE(second.WaitForOutput("Check duplicate...\n"));
  first.Signal(SIGKILL);  // the system releases a dead holder's lock
  ASSERT_TRUE(first.Wait().has_value());
  EXPECT_TRUE(second.WaitForOutput(" Start agent UI...\n")) << second.Output();
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), std::optional<int>(0));
}

// An agent that is ending: it has logged its exit reason, its loop is gone, and it sits in
// its last static destructor until the test creates the gate file.
struct EndingAgent {
  TempDir dir;
  std::string gate = dir.path() + "/gate";

  ProcessOptions Gated(ProcessOptions options) {
    options.env_set["FAST_AGENT_TEARDOWN_GATE"] = gate;
    return options;
  }
  void Open() { std::ofstream(gate).close(); }
};

TEST_F(AgentTest, TheLockIsHeldUntilTheProcessHasExited) {
  EndingAgent ending;
  Child first(ending.Gated(Running()));
  ASSERT_TRUE(first.WaitForOutput(" Start agent UI...\n")) << first.Output();
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.WaitForOutput("teardown gate\n")) << first.Output();
  EXPECT_THAT(first.Output(), HasSubstr(" Exit reason: context canceled\n"));

  auto second = RunProcess(Running());
  EXPECT_THAT(second.output, HasSubstr(" ERROR: Приложение уже запущено: timeout acquiring mutex\n"));
  EXPECT_THAT(second.output, Not(HasSubstr(" Start agent UI...\n")));

  ending.Open();
  EXPECT_EQ(first.Wait(), std::optional<int>(0));
  Child third(Running());
  EXPECT_TRUE(third.WaitForOutput(" Start agent UI...\n")) << third.Output();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(), std::optional<int>(0));
}

TEST_F(AgentTest, SignalsDuringTeardownDoNotCutItShort) {
  for (int later : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(later);
    EndingAgent ending;
    Child agent(ending.Gated(Running()));
    ASSERT_TRUE(agent.WaitForOutput(" Start agent UI...\n")) << agent.Output();
    agent.Signal(SIGINT);
    ASSERT_TRUE(agent.WaitForOutput("teardown gate\n")) << agent.Output();
    agent.Signal(later);
    agent.Signal(later);
    ending.Open();
    // Killed by the signal it would report 128 + the signal's number.
    EXPECT_EQ(agent.Wait(), std::optional<int>(0));
    EXPECT_THAT(agent.Output(), HasSubstr(" Exit reason: context canceled\n"));
  }
}

TEST_F(AgentTest, StandardStreamsItWasStartedWithoutAreTheNullDevice) {
  for (const std::vector<int>& closed : {std::vector<int>{0}, std::vector<int>{1}, std::vector<int>{0, 1}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    auto options = Running();
    options.closed_fds = closed;
    Child agent(options);
    ASSERT_TRUE(agent.WaitForOutput(" Start agent UI...\n")) << agent.Output();
    for (int fd : closed) {
      std::error_code ec;
      auto target =
          std::filesystem::read_symlink("/proc/" + std::to_string(agent.pid()) + "/fd/" + std::to_string(fd), ec);
      EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd << " " << ec.message();
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace tarvelo
