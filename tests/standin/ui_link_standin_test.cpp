// The road of a sign request with every peer real: the launcher fetches and starts the reference
// UI client, the client connects to the agent's UI port, sees the key, opens its session with
// automatic signing and confirms the session's authentication with the key's password; the
// Java stand-in signs, the signing-server simulator checks every signature, and plain requests
// are then confirmed by the coordinator alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <thread>

#include "commons/msgbus/bus.h"
#include "commons/xctx/spawn.h"
#include "commons/xctx/task_group.h"
#include "commons/xwebsocket/websocket.h"
#include "domain/key/key.h"
#include "domain/server/key_session.h"
#include "domain/ui/ui.h"
#include "infrastructure/agentui/launcher.h"
#include "infrastructure/serverws/serverws.h"
#include "infrastructure/uiws/uiws.h"
#include "standin/standin_fixture.h"
#include "support/canaries.h"
#include "support/signing_server.h"

namespace tarvelo::corvik {
namespace {

using namespace domain;
using ::testing::HasSubstr;
using ::testing::Not;

const KeyContainerID kKey{"C3D4", "ui-42"};
const std::string kPassword = testing::canary::kKeyPassword;
const std::string kUiZip = "/tarvelo/agent-ui/agent-ui-1.3.13-linux-x64.zip";

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct UiLinkTest : StandinTest {
  std::shared_ptr<msgbus::Bus> bus;
  std::unique_ptr<xctx::TaskGroup> group;
  std::thread loop;
  fs::path ui_log;

  fs::path Tokens() { return fs::path(work.path()) / "tokens"; }

  // The agent's side, wired as the main body wires it, on a loop thread of its own.
  void StartAgent(const std::string& server_url) {
    auto corvik = NewCorvik();
    ASSERT_NE(corvik, nullptr);
    bus = msgbus::NewBus(io.get_executor(), log);
    group = std::make_unique<xctx::TaskGroup>(ctx);
    const xctx::Ctx run = group->Context();
    auto coordinator = ui::NewUI(run, bus, ui::InstanceInfo{.BuildInfo = {.Version = "9.8.7"}}, {.log = log});
    auto server = uiws::StartUIServer(run, log, *group, "127.0.0.1:0", [coordinator](std::shared_ptr<ui::Session> s) {
      return ui::OnNewSession(coordinator, std::move(s));
    });
    ASSERT_TRUE(server.ok()) << ErrText(server.error());
    server::StartKeySessionFactory(run, bus, serverws::NewClient(log, server_url), {.version = "9.8.7", .log = log});
    key::StartWatcher(run, log, corvik, bus);

    agentui::LaunchOptions launch;
    launch.packages.store_url = store.base_url();
    launch.packages.http.proxy = xproxy::Config{};
    launch.packages.exe_dir = work.path();
    launch.packages.work_dir = work.path();
    launch.package.sha256 = util::Sha256Hex(Read(kStandin / "store" / kUiZip.substr(1)));
    launch.log = log;
    auto started = RunFor(io, agentui::Start(run, progress, server->ListenPort(), launch), 60s);
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ(*started, nullptr) << ErrText(*started);

    loop = std::thread([this] {
      io.restart();
      io.run();
    });
  }

  void TearDown() override {
    if (loop.joinable()) {
      asio::post(io, [this] {
        ctx->Cancel();
        bus->Close();
      });
      auto ended = std::async(std::launch::async, [this] { loop.join(); });
      if (ended.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the loop did not wind down";
        io.stop();
      }
      ended.wait();
    }
    ::unsetenv("AGENT_UI_POLICY");
    ::unsetenv("AGENT_UI_LOG");
    StandinTest::TearDown();
  }

  std::string UiLog() { return Read(ui_log); }
  // Waits until the client's log holds text at least n times.
  bool WaitUiLog(const std::string& text, size_t n = 1, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string got = UiLog();
      size_t count = 0;
      for (size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + 1)) ++count;
      if (count >= n) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
};

TEST_F(UiLinkTest, TheReferenceClientOpensWithItsPasswordAndPlainRequestsAreSignedAutomatically) {
  MakeContainer(Tokens(), kKey.TokenSerial, kKey.ContainerName, kPassword);
  store.Put(kUiZip, Read(kStandin / "store" / kUiZip.substr(1)));
  testing::SigningServer sim({.auth = true, .certs = {(Tokens() / "C3D4/ui-42.cer").string()}});

  ui_log = fs::path(work.path()) / "ui.log";
  const fs::path policy = fs::path(work.path()) / "policy.json";
  std::ofstream(policy) << R"({"open_sessions": "all", "auto_sign": true, "password": ")" << kPassword
                        << R"(", "answer": "sign"})";
  ::setenv("AGENT_UI_POLICY", policy.c_str(), 1);
  ::setenv("AGENT_UI_LOG", ui_log.c_str(), 1);
  StartAgent(sim.url());

  // Opened only after the simulator checked the signature the client confirmed.
  auto id = sim.WaitState(std::nullopt, "open", 90s);
  ASSERT_TRUE(id.has_value()) << sim.Log() << UiLog() << Join(log->Lines());
  EXPECT_THAT(UiLog(), HasSubstr("C3D4"));

  // Plain requests: confirmed by the coordinator with the remembered password, each answered
  // once and verified by the simulator; the client sees only their results.
  sim.SendSignRequests(*id, {.count = 5});
  ASSERT_TRUE(sim.WaitCounter(*id, "verified", 6)) << sim.Log() << UiLog();
  auto session = sim.Session(*id);
  EXPECT_EQ(session.Counter("answers"), 6);
  EXPECT_EQ(session.Counter("invalid") + session.Counter("duplicates") + session.Counter("unknown"), 0);
  EXPECT_TRUE(WaitUiLog("<- SignResult", 6)) << UiLog();
  EXPECT_TRUE(WaitUiLog("<- SignRequest", 1));
  EXPECT_FALSE(WaitUiLog("<- SignRequest", 2, 0s)) << "a plain request was shown to the user:\n" << UiLog();

  // The key's password, and the access token the simulator gave the session (both the suite's
  // canaries), never reach a log line of the agent or the client.
  EXPECT_THAT(Join(log->Lines()), Not(HasSubstr(kPassword)));
  EXPECT_THAT(testing::canary::Find(UiLog()), ::testing::IsEmpty()) << "in the client's log";
}

}  // namespace
}  // namespace tarvelo::corvik
