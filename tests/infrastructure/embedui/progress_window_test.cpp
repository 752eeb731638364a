#include "infrastructure/embedui/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/loop.h"
#include "support/recording_logger.h"
#include "support/xvfb.h"

namespace tarvelo::embedui {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordingLogger;
using testing::Shell;

// Windows titled "Agent" that are on screen.
int VisibleAgentWindows() {
  auto r = Shell("xdotool search --onlyvisible --name '^Agent$' 2>/dev/null | wc -l");
  return std::stoi(r.output);
}

struct ProgressWindowTest : ::testing::Test {
  testing::Xvfb xvfb;
  asio::io_context io;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<Progress> progress = NewProgressIndicator(io.get_executor(), log, {.close_delay = 800ms});

  void Pump(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
  // Waits until the windows show texts (GTK works on its own thread).
  bool WaitForTexts(const std::vector<std::string>& want) {
    for (int i = 0; i < 250; ++i) {
      Pump(20ms);
      if (progress->WindowTexts() == want) return true;
    }
    return false;
  }
};

TEST_F(ProgressWindowTest, OpensWithTheLinesAndClosesAfterTheLastStep) {
  ASSERT_NE(progress, nullptr);
  auto& info = progress->NewStep("Info");
  info.Log("Version: 0.14.25");
  ASSERT_TRUE(WaitForTexts({"Info\nVersion: 0.14.25\n"})) << ::testing::PrintToString(progress->WindowTexts());
  EXPECT_EQ(VisibleAgentWindows(), 1);

  // A screenshot for people to look at; kept with the build, not in the repository.
  std::filesystem::create_directories(ARTIFACT_DIR);
  auto shot = Shell("import -window \"$(xdotool search --onlyvisible --name '^Agent$' | head -1)\" " +
                    std::string(ARTIFACT_DIR) + "/progress-window.png");
  EXPECT_EQ(shot.status, 0) << shot.output;

  // A step that begins within the delay goes on in the same window.
  info.Complete();
  Pump(150ms);
  auto& process = progress->NewStep("Process");
  process.Log("OK");
  process.Complete();
  ASSERT_TRUE(WaitForTexts({"Info\nVersion: 0.14.25\nProcess\nOK\n"}));
  Pump(200ms);
  EXPECT_EQ(progress->WindowTexts().size(), 1u) << "the new step restarted the delay";

  ASSERT_TRUE(WaitForTexts({})) << "the window closes by itself";
  EXPECT_EQ(VisibleAgentWindows(), 0);
  EXPECT_THAT(log->Lines(), Contains("win closed"));
}

TEST_F(ProgressWindowTest, ClosedDuringAStepANewWindowOpensAtOnce) {
  auto& step = progress->NewStep("Corvik");
  step.Log("Start download Corvik update ...");
  ASSERT_TRUE(WaitForTexts({"Corvik\nStart download Corvik update ...\n"}));
  progress->CloseAsUser();
  ASSERT_TRUE(WaitForTexts({""})) << "a new, empty window";
  step.Log("Corvik update downloaded");
  ASSERT_TRUE(WaitForTexts({"Corvik update downloaded\n"}));
  step.Complete();
  ASSERT_TRUE(WaitForTexts({}));
}

TEST_F(ProgressWindowTest, ClosedWithNoStepRunningNoWindowUntilTheNextStep) {
  auto& step = progress->NewStep("Info");
  step.Complete();
  ASSERT_TRUE(WaitForTexts({"Info\n"}));
  progress->CloseAsUser();
  ASSERT_TRUE(WaitForTexts({}));
  Pump(1000ms);
  EXPECT_THAT(progress->WindowTexts(), IsEmpty());

  // A line with no window is kept in the log.
  step.Log("Start agent UI...");
  EXPECT_THAT(log->Lines(), Contains("Start agent UI..."));

  progress->NewStep("UI");
  EXPECT_TRUE(WaitForTexts({"UI\n"}));
}

Task<bool> ShowAndReport(std::shared_ptr<Progress> progress, bool* answered) {
  co_await progress->ShowError("Приложение уже запущено: timeout acquiring mutex %s");
  *answered = true;
  co_return true;
}

TEST_F(ProgressWindowTest, TheErrorDialogHoldsItsCallerButNotTheLoop) {
  bool answered = false;
  asio::co_spawn(io, ShowAndReport(progress, &answered), asio::detached);
  int ticks = 0;
  asio::steady_timer ticker(io, 100ms);
  ticker.async_wait([&](error_code) { ++ticks; });
  Pump(500ms);
  EXPECT_FALSE(answered) << "the caller waits for OK";
  EXPECT_EQ(ticks, 1) << "the loop goes on meanwhile";

  auto press = Shell("timeout 10 xdotool search --sync --onlyvisible --name '^Agent$' windowfocus --sync key Return");
  ASSERT_EQ(press.status, 0) << press.output;
  for (int i = 0; i < 100 && !answered; ++i) Pump(50ms);
  EXPECT_TRUE(answered);
}

TEST(ProgressWindowNoDisplayTest, NoDisplayMeansNoWindow) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  asio::io_context io;
  EXPECT_EQ(NewProgressIndicator(io.get_executor(), std::make_shared<RecordingLogger>()), nullptr);
}

}  // namespace
}  // namespace tarvelo::embedui

namespace tarvelo::embedui {
namespace {

// The agent may stop while a dialog still waits for OK: the GTK thread must end anyway.
TEST(ProgressWindowShutdownTest, StopsWithADialogOpen) {
  testing::Xvfb xvfb;
  auto io = std::make_unique<asio::io_context>();
  auto progress = NewProgressIndicator(io->get_executor(), std::make_shared<testing::RecordingLogger>());
  ASSERT_NE(progress, nullptr);
  progress->NewStep("Info");
  bool answered = false;
  asio::co_spawn(*io, ShowAndReport(progress, &answered), asio::detached);
  io->run_for(std::chrono::milliseconds(300));
  ASSERT_EQ(testing::Shell("timeout 10 xdotool search --sync --onlyvisible --name '^Agent$' >/dev/null").status, 0);
  progress.reset();
  io.reset();  // joins the GTK thread; a hang here fails the test by its time-out
  SUCCEED();
}

}  // namespace
}  // namespace tarvelo::embedui
