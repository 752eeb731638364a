// A key's session with the signing-server simulator over real connections: the Java stand-in
// signs the session's authentication and the plain requests, a scripted UI confirms every request
// the moment it shows, and the simulator checks every signature against the key's certificate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "commons/msgbus/bus.h"
#include "commons/xctx/spawn.h"
#include "domain/events.h"
#include "domain/key/key.h"
#include "domain/server/key_session.h"
#include "infrastructure/serverws/serverws.h"
#include "standin/standin_fixture.h"
#include "support/canaries.h"
#include "support/netns.h"
#include "support/signing_server.h"
#include "support/tinyproxy.h"

namespace tarvelo::corvik {
namespace {

using namespace domain;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const KeyContainerID kKey{"A1B2", "le-77"};
// Every secret here is one of the suite's canaries: the logger, the simulator's log and the sweep
// at the end of the run all look for them.
const std::string kPassword = testing::canary::kKeyPassword;
const std::string kVersion = "9.8.7";

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The agent's key side (the crypto facade, the key watcher and actors, the key session factory)
// on a loop thread of its own, so the test thread can make the simulator's blocking calls.
struct ServerLinkTest : StandinTest {
  std::shared_ptr<msgbus::Bus> bus;
  std::thread loop;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  std::mutex mx;
  std::condition_variable changed;
  std::vector<msgbus::Message> seen;  // under mx

  fs::path Tokens() { return fs::path(work.path()) / "tokens"; }

  void StartAgent(const std::string& url, std::vector<xwebsocket::ClientOption> opts = {}) {
    auto corvik = NewCorvik();
    ASSERT_NE(corvik, nullptr);
    bus = msgbus::NewBus(io.get_executor(), log);
    auto ui = Ui(bus->Subscribe("test UI", msgbus::AllMessages()));
    xctx::Go(io.get_executor(), "test UI", std::move(ui), log);
    server::StartKeySessionFactory(ctx, bus, serverws::NewClient(log, url, std::move(opts)),
                                   {.version = kVersion, .log = log});
    key::StartWatcher(ctx, log, corvik, bus);
    busy.emplace(io.get_executor());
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
        busy.reset();
      });
      auto ended = std::async(std::launch::async, [this] { loop.join(); });
      if (ended.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the loop did not wind down";
        io.stop();
      }
      ended.wait();
    }
    StandinTest::TearDown();
  }

  // Confirms every sign request at once with the key's password, and keeps whatever it sees.
  Task<void> Ui(msgbus::Subscription sub) {
    auto rx = sub.rx();
    while (auto message = co_await rx.Receive()) {
      if (auto* e = message->As<EventSignRequested>())
        Publish(*bus, EventSignConfirmed{e->KeyID, e->ReqID, Secret(kPassword)});
      std::lock_guard lock(mx);
      seen.push_back(*message);
      changed.notify_all();
    }
  }

  template <class E>
  void Post(E event) {
    asio::post(io, [this, event = std::move(event)] { Publish(*bus, event); });
  }

  template <class E>
  size_t CountLocked(const std::function<bool(const E&)>& match) {
    size_t n = 0;
    for (const auto& m : seen) {
      if (auto* e = m.As<E>(); e && (!match || match(*e))) ++n;
    }
    return n;
  }
  template <class E>
  size_t Count(std::function<bool(const E&)> match = nullptr) {
    std::lock_guard lock(mx);
    return CountLocked<E>(match);
  }
  // Waits until n events of type E (that match) have been seen.
  template <class E>
  bool WaitFor(size_t n, std::function<bool(const E&)> match = nullptr, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mx);
    return changed.wait_for(lock, limit, [&] { return CountLocked<E>(match) >= n; });
  }

  std::vector<std::string> LogLines() { return log->Lines(); }

  // Opens the key's session; the simulator's id for it.
  int Open(testing::SigningServer& sim, size_t opened_before) {
    Post(EventSessionOpenRequested{kKey});
    EXPECT_TRUE(WaitFor<EventSessionOpened>(opened_before + 1)) << Join(LogLines()) << sim.Log();
    // The newest connection: an earlier one may still count as open while its close finishes.
    auto newest = sim.WaitSessions(static_cast<int>(opened_before) + 1);
    EXPECT_TRUE(newest.has_value()) << sim.Log();
    auto id = sim.WaitState(newest, "open");
    EXPECT_TRUE(id.has_value()) << sim.Log();
    return id.value_or(0);
  }
};

TEST_F(ServerLinkTest, OpensWithARealSignatureRelaysRequestsAndClosesEveryWay) {
  MakeContainer(Tokens(), kKey.TokenSerial, kKey.ContainerName, kPassword);
  testing::SigningServer sim({.auth = true, .certs = {(Tokens() / "A1B2/le-77.cer").string()}});
  StartAgent(sim.url());
  ASSERT_TRUE(WaitFor<EventKeyConnected>(1));

  // Opened only after the server checked the key's signature of its authentication request.
  int first = Open(sim, 0);
  auto session = sim.Session(first);
  EXPECT_EQ(session.version, kVersion);
  EXPECT_FALSE(session.key_cert_serial.empty());
  EXPECT_EQ(Count<EventSignRequested>([](auto& e) { return e.Type == kSignSessionAuth; }), 1u);

  // Plain requests: each answered once and verified by the server.
  sim.SendSignRequests(first, {.count = 5});
  ASSERT_TRUE(sim.WaitCounter(first, "verified", 6)) << sim.Log();
  ASSERT_TRUE(WaitFor<EventSignVerified>(6)) << Join(LogLines());
  session = sim.Session(first);
  EXPECT_EQ(session.Counter("answers"), 6);
  EXPECT_EQ(session.Counter("invalid") + session.Counter("duplicates") + session.Counter("unknown"), 0);
  EXPECT_EQ(Count<EventSignError>(), 0u);

  // The secrets of the key's account: the access token of the session's state reaches the UI side,
  // a fresh one is made on request, and a bind by credentials carries the account password, which
  // the simulator checks.
  EXPECT_EQ(Count<EventSessionOpened>([](auto& e) { return e.AccessToken.Reveal() == testing::canary::kAccessToken; }),
            1u);
  Post(EventAccessTokenGenerateRequested{kKey});
  ASSERT_TRUE(WaitFor<EventAccessTokenGenerated>(1)) << Join(LogLines());
  EXPECT_EQ(Count<EventAccessTokenGenerated>(
                [](auto& e) { return e.Token.Reveal().rfind(testing::canary::kAccessToken, 0) == 0; }),
            1u);
  Post(EventBindKeyByCredentialsRequested{kKey, std::string(testing::kSimAccountEmail),
                                          Secret(testing::canary::kAccountPassword)});
  ASSERT_TRUE(WaitFor<EventBindKeyByCredentialsSuccess>(1)) << Join(LogLines()) << sim.Log();

  // Closed on request.
  Post(EventSessionCloseRequested{kKey});
  ASSERT_TRUE(WaitFor<EventSessionClosed>(1));
  EXPECT_TRUE(sim.WaitState(first, "closed"));
  EXPECT_THAT(LogLines(), Contains("Closed server session by:<nil>"));

  // Closed by the server.
  int second = Open(sim, 1);
  EXPECT_NE(second, first);
  sim.Close(second, 1000, "bye");
  ASSERT_TRUE(WaitFor<EventSessionClosed>(2));

  // Closed because the key went away: no EventSessionClosed for it.
  int third = Open(sim, 2);
  fs::remove_all(Tokens() / kKey.TokenSerial);
  Post(EventRefreshKeysRequested{});
  ASSERT_TRUE(WaitFor<EventKeyDisconnected>(1));
  EXPECT_TRUE(sim.WaitState(third, "closed"));
  EXPECT_TRUE(log->WaitForLine("Closed server session by:KEY_DISCONNECTED")) << Join(LogLines());
  EXPECT_EQ(Count<EventSessionClosed>(), 2u);
  EXPECT_EQ(Count<EventSessionOpenError>(), 0u);
  // Every server write was logged without a signature's bytes.
  EXPECT_THAT(LogLines(), Contains(HasSubstr("Server session write agentgw.Version: version: \"9.8.7\"")));
}

TEST_F(ServerLinkTest, OverTlsVerifiedAgainstTheServersCertificate) {
  MakeContainer(Tokens(), kKey.TokenSerial, kKey.ContainerName, kPassword);
  testing::SigningServer sim({.tls = true, .auth = true, .certs = {(Tokens() / "A1B2/le-77.cer").string()}});
  ASSERT_EQ(sim.url().rfind("wss://", 0), 0u);
  const std::string ca = sim.ca_file();
  StartAgent(sim.url(), {[ca](xwebsocket::ClientSettings& s) { s.ca_file = ca; }});
  ASSERT_TRUE(WaitFor<EventKeyConnected>(1));
  int id = Open(sim, 0);
  sim.SendSignRequests(id, {.count = 2});
  ASSERT_TRUE(sim.WaitCounter(id, "verified", 3)) << sim.Log();
  ASSERT_TRUE(WaitFor<EventSignVerified>(3));
  Post(EventSessionCloseRequested{kKey});
  ASSERT_TRUE(WaitFor<EventSessionClosed>(1));
}

// The proxied run needs a server that is not on loopback, so it runs in a network namespace of
// its own, where 192.0.2.10 is a local address that the proxy rules take for a remote host.
TEST(ServerLinkThroughProxy, RunsInsideANetworkNamespace) {
  if (testing::InNetNamespace()) GTEST_SKIP() << "the outer half; this process is the inner one";
  std::string why;
  if (!testing::CanUseNetNamespace(&why)) GTEST_SKIP() << why;
  auto result =
      testing::RunInNetNamespace({.argv = {testing::SelfPath(), "--gtest_filter=ServerLinkInNamespace.*"}}, 240s);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 1 test"));
}

struct ServerLinkInNamespace : ServerLinkTest {
  void SetUp() override {
    if (!testing::InNetNamespace()) GTEST_SKIP() << "runs inside the namespace that ServerLinkThroughProxy makes";
    ServerLinkTest::SetUp();
  }
};

TEST_F(ServerLinkInNamespace, ThroughTinyproxyWithBasicAuthentication) {
  MakeContainer(Tokens(), kKey.TokenSerial, kKey.ContainerName, kPassword);
  testing::SigningServer sim({.auth = true,
                              .certs = {(Tokens() / "A1B2/le-77.cer").string()},
                              .listen = std::string(testing::kNamespaceAddress) + ":0"});
  // Written with its first letter percent-encoded in the URL (tinyproxy takes only letters and
  // digits in its own file).
  const std::string& proxy_password = testing::canary::kProxyPassword;
  const std::string& user = testing::canary::kProxyUser;
  testing::Tinyproxy proxy({.user = user, .password = proxy_password, .connect_ports = {sim.port()}});
  char encoded[4];
  std::snprintf(encoded, sizeof encoded, "%%%02X", static_cast<unsigned char>(proxy_password[0]));
  // The store and the crypto service stay on loopback, which is never proxied.
  ::setenv("HTTP_PROXY", proxy.Url(user + ":" + encoded + proxy_password.substr(1)).c_str(), 1);
  StartAgent(sim.url());
  ASSERT_TRUE(WaitFor<EventKeyConnected>(1));
  int id = Open(sim, 0);
  sim.SendSignRequests(id, {.count = 3});
  ASSERT_TRUE(sim.WaitCounter(id, "verified", 4)) << sim.Log();
  ASSERT_TRUE(WaitFor<EventSignVerified>(4));
  Post(EventSessionCloseRequested{kKey});
  ASSERT_TRUE(WaitFor<EventSessionClosed>(1));
  const std::string target = std::string(testing::kNamespaceAddress) + ":" + std::to_string(sim.port());
  EXPECT_EQ(proxy.ConnectRequests(target), 1) << proxy.Log();
  // Neither as given nor as written in the URL.
  EXPECT_THAT(Join(LogLines()), Not(HasSubstr(proxy_password)));
  EXPECT_THAT(Join(LogLines()), Not(HasSubstr(encoded + proxy_password.substr(1))));
  ::unsetenv("HTTP_PROXY");
}

}  // namespace
}  // namespace tarvelo::corvik
