#include "infrastructure/embedui/progress.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "commons/xctx/spawn.h"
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
using Clock = std::chrono::steady_clock;

constexpr auto kCloseDelay = 1200ms;
// For telling a restarted delay from the first one: the margins on both sides of the moment
// looked at must outlast a busy machine's pauses.
constexpr auto kLongCloseDelay = 3000ms;

// The ids of the windows titled "Agent" that are on screen.
std::set<std::string> AgentWindows() {
  auto r = Shell("xdotool search --onlyvisible --name '^Agent$' 2>/dev/null");
  std::set<std::string> ids;
  std::istringstream lines(r.output);
  for (std::string id; lines >> id;) ids.insert(id);
  return ids;
}

int VisibleAgentWindows() { return static_cast<int>(AgentWindows().size()); }

// Presses Return in one window, as a user answering that dialog would.
void PressReturn(const std::string& window) {
  auto press = Shell("timeout 10 xdotool windowfocus --sync " + window + " key Return");
  ASSERT_EQ(press.status, 0) << press.output;
}

Task<void> ShowAndReport(std::shared_ptr<Progress> progress, std::string text, bool* answered) {
  co_await progress->ShowError(std::move(text));
  *answered = true;
}

bool GtkLoaded() {
  void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (gtk) ::dlclose(gtk);
  return gtk != nullptr;
}

// GTK's libraries come with the window indicator, not with the program: an agent in the console
// form never loads them. First in the file, since once loaded they stay for the process.
TEST(ProgressWindowLoadTest, GtkIsLoadedByTheWindowIndicatorOnly) {
  EXPECT_FALSE(GtkLoaded());
  testing::Xvfb xvfb;
  asio::io_context io;
  auto progress = NewProgressIndicator(io.get_executor(), std::make_shared<RecordingLogger>());
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(GtkLoaded());
}

struct ProgressWindowTest : ::testing::Test {
  testing::Xvfb xvfb;
  asio::io_context io;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<Progress> progress = NewProgressIndicator(io.get_executor(), log, {.close_delay = kCloseDelay});

  void Pump(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
  void PumpUntil(Clock::time_point t) {
    io.restart();
    io.run_until(t);
  }
  // Runs the loop until done() holds; false when it does not within 5 s.
  template <class F>
  bool PumpUntil(F done) {
    for (int i = 0; i < 250 && !done(); ++i) Pump(20ms);
    return done();
  }
  // Runs the loop until an "Agent" window that is not one of known is on screen; its id.
  std::string WaitForNewWindow(const std::set<std::string>& known) {
    std::string found;
    PumpUntil([&] {
      for (const auto& id : AgentWindows()) {
        if (!known.contains(id)) found = id;
      }
      return !found.empty();
    });
    return found;
  }
  void ShowError(std::string text, bool* answered) {
    xctx::Go(io.get_executor(), "error dialog", ShowAndReport(progress, std::move(text), answered), log);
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

  info.Complete();
  ASSERT_TRUE(WaitForTexts({})) << "the window closes by itself";
  EXPECT_EQ(VisibleAgentWindows(), 0);
  EXPECT_THAT(log->Lines(), Contains("win closed"));
}

// A step that begins within the delay goes on in the same window, and its completion starts the
// delay anew.
TEST_F(ProgressWindowTest, ANewStepWithinTheDelayRestartsIt) {
  progress = NewProgressIndicator(io.get_executor(), log, {.close_delay = kLongCloseDelay});
  auto& info = progress->NewStep("Info");
  info.Complete();
  const auto first_end = Clock::now();
  ASSERT_TRUE(WaitForTexts({"Info\n"}));
  PumpUntil(first_end + kLongCloseDelay / 2);
  auto& process = progress->NewStep("Process");
  process.Log("OK");
  process.Complete();
  const auto second_end = Clock::now();
  ASSERT_TRUE(WaitForTexts({"Info\nProcess\nOK\n"}));
  // Halfway between the first deadline and the second: only a restarted delay keeps the window
  // now.
  PumpUntil(first_end + kLongCloseDelay + (second_end - first_end) / 2);
  EXPECT_EQ(progress->WindowTexts().size(), 1u) << "the new step restarted the delay";
  ASSERT_LT(Clock::now(), second_end + kLongCloseDelay) << "too late to tell the two deadlines apart";
  ASSERT_TRUE(WaitForTexts({})) << "and it closes after the second deadline";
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
  Pump(kCloseDelay);
  EXPECT_THAT(progress->WindowTexts(), IsEmpty());

  // A line with no window is kept in the log.
  step.Log("Start agent UI...");
  EXPECT_THAT(log->Lines(), Contains("Start agent UI..."));

  progress->NewStep("UI");
  EXPECT_TRUE(WaitForTexts({"UI\n"}));
}

TEST_F(ProgressWindowTest, TheErrorDialogHoldsItsCallerButNotTheLoop) {
  bool answered = false;
  // Shown as written: no format characters are interpreted.
  const std::string text = "Приложение уже запущено: timeout acquiring mutex %s (%d%%)";
  ShowError(text, &answered);
  const std::string dialog = WaitForNewWindow({});
  ASSERT_FALSE(dialog.empty()) << "no dialog on screen";
  EXPECT_THAT(progress->DialogTexts(), ElementsAre(text));
  bool ticked = false;
  asio::steady_timer ticker(io, 50ms);
  ticker.async_wait([&](error_code) { ticked = true; });
  EXPECT_TRUE(PumpUntil([&] { return ticked; })) << "the loop goes on meanwhile";
  EXPECT_FALSE(answered) << "the caller waits for OK";

  PressReturn(dialog);
  EXPECT_TRUE(PumpUntil([&] { return answered; }));
}

// Two dialogs at once: each caller goes on when its own dialog is answered, in either order.
TEST_F(ProgressWindowTest, EachErrorDialogHoldsOnlyItsOwnCaller) {
  for (bool older_first : {true, false}) {
    SCOPED_TRACE(older_first ? "the older dialog answered first" : "the newer dialog answered first");
    bool older_answered = false, newer_answered = false;
    ShowError("first failure", &older_answered);
    const std::string older = WaitForNewWindow({});
    ASSERT_FALSE(older.empty());
    ShowError("second failure", &newer_answered);
    const std::string newer = WaitForNewWindow({older});
    ASSERT_FALSE(newer.empty());

    const std::string& first = older_first ? older : newer;
    const std::string& second = older_first ? newer : older;
    bool& first_answered = older_first ? older_answered : newer_answered;
    bool& second_answered = older_first ? newer_answered : older_answered;
    PressReturn(first);
    EXPECT_TRUE(PumpUntil([&] { return first_answered; })) << "its caller goes on";
    EXPECT_FALSE(second_answered) << "the other dialog was not answered";
    EXPECT_EQ(AgentWindows(), std::set<std::string>{second});

    PressReturn(second);
    EXPECT_TRUE(PumpUntil([&] { return second_answered; }));
    EXPECT_TRUE(PumpUntil([] { return VisibleAgentWindows() == 0; }));
  }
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
  xctx::Go(io->get_executor(), "error dialog", ShowAndReport(progress, "still waiting for OK", &answered));
  for (int i = 0; i < 250 && VisibleAgentWindows() < 2; ++i) io->run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(VisibleAgentWindows(), 2) << "the log window and the dialog";
  progress.reset();
  const auto start = std::chrono::steady_clock::now();
  io.reset();  // joins the GTK thread; a hang here fails the test by its time-out
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(VisibleAgentWindows(), 0) << "the stop took the windows away";
}

}  // namespace
}  // namespace tarvelo::embedui
