// The proxy-aware dialler against an in-test CONNECT proxy on loopback.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <optional>

#include "commons/xctx/spawn.h"
#include "commons/xwebsocket/websocket.h"
#include "commons/xwebsocket_fixtures.h"
#include "support/canaries.h"
#include "support/loop.h"
#include "support/netns.h"
#include "support/recording_logger.h"
#include "support/tinyproxy.h"

namespace tarvelo::xwebsocket {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using tarvelo::testing::TempDir;
using testing::MakeCertificate;
using testing::Peer;
using testing::RunUntil;
using testing::Sessions;

const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
// An answer ending in this is followed by the proxy closing the connection.
const std::string kThenClose = "<close>";
// This answer is a reset of the connection as soon as it is accepted, before anything is read.
const std::string kReset = "<reset>";

// A CONNECT proxy for tests: keeps each request head, writes one fixed answer, and after a 200
// tunnels to a loopback port when it has one; otherwise it reads until the client closes.
class TestProxy {
 public:
  struct State {
    std::string answer;
    int tunnel_port = 0;
    std::vector<std::string> requests;
    int closed_by_client = 0;
  };

  TestProxy(asio::io_context& io, std::string answer, int tunnel_port = 0)
      : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
        state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
    state_->tunnel_port = tunnel_port;
    xctx::Go(io.get_executor(), "test proxy", Accept(acceptor_, state_));
  }
  ~TestProxy() {
    error_code ignored;
    acceptor_->close(ignored);
  }

  int port() const { return acceptor_->local_endpoint().port(); }
  const State& state() const { return *state_; }

 private:
  static Task<void> Accept(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (state->answer == kReset) {
        error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        continue;
      }
      auto ex = co_await asio::this_coro::executor;
      xctx::Go(ex, "test proxy connection", Serve(std::make_shared<tcp::socket>(std::move(socket)), state));
    }
  }

  static Task<void> Serve(std::shared_ptr<tcp::socket> socket, std::shared_ptr<State> state) {
    std::string head;
    const std::string end_of_head = "\r\n\r\n";
    auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(head, 65536), end_of_head,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    state->requests.push_back(head.substr(0, n));
    std::string answer = state->answer;
    bool close = answer.size() >= kThenClose.size() &&
                 answer.compare(answer.size() - kThenClose.size(), kThenClose.size(), kThenClose) == 0;
    if (close) answer.resize(answer.size() - kThenClose.size());
    if (!answer.empty()) co_await asio::async_write(*socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (close) co_return;
    if (state->tunnel_port != 0 && answer.rfind("HTTP/1.1 200", 0) == 0) {
      auto ex = co_await asio::this_coro::executor;
      auto target = std::make_shared<tcp::socket>(ex);
      tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(state->tunnel_port));
      auto [connect_ec] = co_await target->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      if (connect_ec) co_return;
      xctx::Go(ex, "test proxy tunnel", Pipe(target, socket));
      auto forward = Pipe(socket, target);
      co_await std::move(forward);
      co_return;
    }
    std::string rest;
    co_await asio::async_read(*socket, asio::dynamic_buffer(rest), asio::as_tuple(asio::use_awaitable));
    ++state->closed_by_client;
  }

  static Task<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [write_ec, written] =
          co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (write_ec) break;
    }
    error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<State> state_;
};

Task<Result<tcp::socket>> Refuse(std::string address) { co_return xerror::New("test dialler refused " + address); }

// Dials 127.0.0.1 for real and refuses every other address, so that no test traffic leaves
// the machine; keeps every address it was asked for.
struct Forward {
  std::vector<std::string> dialled;
  DialFunc Func() {
    return [this](xctx::Ctx ctx, std::string network, std::string address) {
      dialled.push_back(address);
      if (address.rfind("127.0.0.1", 0) == 0) return TcpDialer()(std::move(ctx), std::move(network), address);
      return Refuse(address);
    };
  }
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The value of a header in a request head, or nothing.
std::optional<std::string> Header(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::nullopt;
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

class ProxyDialTest : public ::testing::Test {
 protected:
  void TearDown() override {
    root->Cancel();
    RunUntil(
        io, [] { return false; }, 50ms);
  }

  Result<tcp::socket> Dial(DialFunc dial, const std::string& address, xctx::Ctx ctx = nullptr) {
    auto dialed = tarvelo::testing::RunFor(io, dial(ctx ? ctx : root, "tcp", address), 10s);
    if (!dialed) return xerror::New("dial did not finish");
    return std::move(*dialed);
  }

  asio::io_context io;
  xctx::Ctx root = xctx::Context::Background(io.get_executor());
};

TEST_F(ProxyDialTest, TheEnvironmentsRulesAndEveryErrorText) {
  struct Case {
    std::string name;
    xproxy::Config config;  // "{P}" stands for the proxy's port
    std::string address;
    std::string answer;
    std::string error;  // empty: the dial succeeds
    std::vector<std::string> dialled;
    std::string request_line;  // empty: nothing reached the proxy
    std::optional<std::string> authorization;
    bool closed_by_client = false;
  };
  const std::string proxy = "http://127.0.0.1:{P}";
  const std::string refused_407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 5\r\n\r\n"
      "nope!";
  const std::vector<Case> cases = {
      {"https target through HTTPS_PROXY",
       {"", proxy, ""},
       "signing.example:443",
       kEstablished,
       "",
       {"127.0.0.1:{P}"},
       "CONNECT signing.example:443 HTTP/1.1"},
      {"only HTTP_PROXY: an https target goes direct",
       {proxy, "", ""},
       "signing.example:443",
       kEstablished,
       "test dialler refused signing.example:443",
       {"signing.example:443"}},
      {"http target through HTTP_PROXY",
       {proxy, "", ""},
       "signing.example:8080",
       kEstablished,
       "",
       {"127.0.0.1:{P}"},
       "CONNECT signing.example:8080 HTTP/1.1"},
      {"only HTTPS_PROXY: an http target goes direct",
       {"", proxy, ""},
       "signing.example:8080",
       kEstablished,
       "test dialler refused signing.example:8080",
       {"signing.example:8080"}},
      {"user and password, percent-decoded",
       {"", "http://us%40er:p%3Ass@127.0.0.1:{P}", ""},
       "signing.example:443",
       kEstablished,
       "",
       {"127.0.0.1:{P}"},
       "CONNECT signing.example:443 HTTP/1.1",
       "Basic dXNAZXI6cDpzcw=="},
      {"user without password",
       {"", "http://user@127.0.0.1:{P}", ""},
       "signing.example:443",
       kEstablished,
       "",
       {"127.0.0.1:{P}"},
       "CONNECT signing.example:443 HTTP/1.1",
       std::nullopt},
      {"user with an empty password",
       {"", "http://user:@127.0.0.1:{P}", ""},
       "signing.example:443",
       kEstablished,
       "",
       {"127.0.0.1:{P}"},
       "CONNECT signing.example:443 HTTP/1.1",
       "Basic dXNlcjo="},
      {"https proxy",
       {"", "https://127.0.0.1:{P}", ""},
       "signing.example:443",
       kEstablished,
       "only http proxy type supported for web socket connection, but got https",
       {}},
      {"socks5 proxy",
       {"", "socks5://u:pw@127.0.0.1:{P}", ""},
       "signing.example:443",
       kEstablished,
       "only http proxy type supported for web socket connection, but got socks5",
       {}},
      // Schemes the download client does not speak either are refused, not skipped.
      {"socks4 proxy",
       {"", "SOCKS4://alice:s3cret@127.0.0.1:{P}", ""},
       "signing.example:443",
       kEstablished,
       "only http proxy type supported for web socket connection, but got socks4",
       {}},
      {"ftp proxy for an http target",
       {"ftp://127.0.0.1:{P}", "", ""},
       "signing.example:8080",
       kEstablished,
       "only http proxy type supported for web socket connection, but got ftp",
       {}},
      {"ftp proxy, but NO_PROXY names the host",
       {"", "ftp://127.0.0.1:{P}", "signing.example"},
       "signing.example:443",
       kEstablished,
       "test dialler refused signing.example:443",
       {"signing.example:443"}},
      {"407",
       {"", proxy, ""},
       "signing.example:443",
       refused_407,
       "connect server using proxy error, status code [407]",
       {"127.0.0.1:{P}"},
       "CONNECT signing.example:443 HTTP/1.1",
       std::nullopt,
       true},
      {"201",
       {"", proxy, ""},
       "signing.example:443",
       "HTTP/1.1 201 Created\r\n\r\n",
       "connect server using proxy error, status code [201]",
       {"127.0.0.1:{P}"},
       "CONNECT signing.example:443 HTTP/1.1",
       std::nullopt,
       true},
      {"proxy without port",
       {"", "http://127.0.0.1", ""},
       "signing.example:443",
       kEstablished,
       "can't connect to proxy: dial tcp: address 127.0.0.1: missing port in address",
       {"127.0.0.1"}},
      {"loopback target", {proxy, proxy, ""}, "127.0.0.1:{P}", kEstablished, "", {"127.0.0.1:{P}"}},
      {"localhost target",
       {proxy, proxy, ""},
       "localhost:{P}",
       kEstablished,
       "test dialler refused localhost:{P}",
       {"localhost:{P}"}},
      {"NO_PROXY",
       {proxy, proxy, "other.example, signing.example"},
       "signing.example:443",
       kEstablished,
       "test dialler refused signing.example:443",
       {"signing.example:443"}},
      {"garbage answer",
       {"", "http://alice:s3cret@127.0.0.1:{P}", ""},
       "signing.example:443",
       "SSH-2.0-OpenSSH_9.2p1\r\n\r\n",
       "can't read CONNECT response from proxy: bad version",
       {"127.0.0.1:{P}"},
       "CONNECT signing.example:443 HTTP/1.1",
       "Basic YWxpY2U6czNjcmV0",
       true},
      {"closed without an answer",
       {"", "http://alice:s3cret@127.0.0.1:{P}", ""},
       "signing.example:443",
       kThenClose,
       "can't read CONNECT response from proxy: end of stream",
       {"127.0.0.1:{P}"},
       "CONNECT signing.example:443 HTTP/1.1",
       "Basic YWxpY2U6czNjcmV0"},
      {"closed within the header",
       {"", proxy, ""},
       "signing.example:443",
       "HTTP/1.1 200 OK\r\nServer: x" + kThenClose,
       "can't read CONNECT response from proxy: partial message",
       {"127.0.0.1:{P}"},
       "CONNECT signing.example:443 HTTP/1.1"},
      {"bytes behind the 200",
       {"", proxy, ""},
       "signing.example:443",
       kEstablished + "early",
       "can't read CONNECT response from proxy: unexpected data after the proxy's answer",
       {"127.0.0.1:{P}"},
       "CONNECT signing.example:443 HTTP/1.1",
       std::nullopt,
       true},
      {"IPv6 literal",
       {"", proxy, ""},
       "[::1]:443",
       kEstablished,
       "invalid address format in dial func, should be host:port",
       {}},
      {"no port",
       {"", proxy, ""},
       "signing.example",
       kEstablished,
       "invalid address format in dial func, should be host:port",
       {}},
      {"not a URL",
       {proxy, proxy, ""},
       "sign ing.example:80",
       kEstablished,
       "can't parse full address url: leftover",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestProxy proxy_server(io, c.answer);
    const std::string p = std::to_string(proxy_server.port());
    xproxy::Config config{Replace(c.config.http_proxy, "{P}", p), Replace(c.config.https_proxy, "{P}", p),
                          c.config.no_proxy};
    Forward forward;
    auto dialed = Dial(ProxyAwareDial(forward.Func(), config), Replace(c.address, "{P}", p));
    if (c.error.empty()) {
      EXPECT_TRUE(dialed.ok()) << ErrText(dialed.error());
    } else {
      EXPECT_EQ(ErrText(dialed.error()), Replace(c.error, "{P}", p));
      EXPECT_EQ(ErrText(dialed.error()).find("s3cret"), std::string::npos);
    }
    std::vector<std::string> dialled;
    for (const auto& d : c.dialled) dialled.push_back(Replace(d, "{P}", p));
    EXPECT_EQ(forward.dialled, dialled);
    if (c.request_line.empty()) {
      RunUntil(
          io, [] { return false; }, 20ms);
      EXPECT_TRUE(proxy_server.state().requests.empty());
    } else {
      ASSERT_EQ(proxy_server.state().requests.size(), 1u);
      const std::string& head = proxy_server.state().requests[0];
      EXPECT_EQ(head.substr(0, head.find("\r\n")), c.request_line);
      auto target = c.request_line.substr(8, c.request_line.find(' ', 8) - 8);
      EXPECT_EQ(Header(head, "Host"), target);
      EXPECT_EQ(Header(head, "User-Agent").value_or("").rfind("Boost.Beast/", 0), 0u);
      EXPECT_EQ(Header(head, "Proxy-Authorization"), c.authorization);
    }
    if (c.closed_by_client) {
      EXPECT_TRUE(RunUntil(io, [&] { return proxy_server.state().closed_by_client == 1; }));
    }
  }
}

TEST_F(ProxyDialTest, ASilentProxyEndsWithTheContextAndIsClosed) {
  TestProxy proxy_server(io, "");
  Forward forward;
  auto ctx = root->Child();
  asio::steady_timer cancel_soon(io, 100ms);
  cancel_soon.async_wait([ctx](error_code) { ctx->Cancel(); });
  xproxy::Config config{"", "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy_server.port()), ""};
  auto dialed = Dial(ProxyAwareDial(forward.Func(), config), "signing.example:443", ctx);
  EXPECT_EQ(ErrText(dialed.error()), "can't read CONNECT response from proxy: context canceled");
  EXPECT_TRUE(RunUntil(io, [&] { return proxy_server.state().closed_by_client == 1; }));
}

// Dials for real and hands the connection over only once the peer's reset has arrived, so that
// the next write is what meets it.
Task<Result<tcp::socket>> DialAfterReset(xctx::Ctx ctx, std::string network, std::string address) {
  auto dialing = TcpDialer()(std::move(ctx), std::move(network), std::move(address));
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return std::move(dialed);
  auto reset = dialed->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_await std::move(reset);
  co_return std::move(dialed);
}

TEST_F(ProxyDialTest, AProxyThatResetsTheConnectionFailsTheWriteOfTheRequest) {
  TestProxy proxy_server(io, kReset);
  xproxy::Config config{"", "http://127.0.0.1:" + std::to_string(proxy_server.port()), ""};
  auto dialed = Dial(ProxyAwareDial(DialAfterReset, config), "signing.example:443");
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(ErrText(dialed.error()), "can't write CONNECT request to proxy conection: Connection reset by peer");
  EXPECT_TRUE(proxy_server.state().requests.empty());
}

TEST_F(ProxyDialTest, TheProxyIsReadFromTheEnvironmentWhenTheDiallerIsMade) {
  TestProxy proxy_server(io, kEstablished);
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* v = ::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  xctx::Defer restore([&] {
    for (const auto& [name, value] : saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  });
  // An empty upper-case variable gives way to the lower-case one.
  ::setenv("HTTPS_PROXY", "", 1);
  ::setenv("https_proxy", ("127.0.0.1:" + std::to_string(proxy_server.port())).c_str(), 1);
  Forward forward;
  auto dial = ProxyAwareDial(forward.Func());
  ::unsetenv("https_proxy");
  ASSERT_TRUE(Dial(dial, "signing.example:443").ok());
  ASSERT_EQ(proxy_server.state().requests.size(), 1u);
  EXPECT_EQ(Header(proxy_server.state().requests[0], "Host"), "signing.example:443");
}

class ProxyClientTest : public ProxyDialTest {
 protected:
  Result<std::shared_ptr<WSSession>> Open(const std::string& url, std::vector<ClientOption> opts) {
    auto opened = tarvelo::testing::RunFor(io, NewClient(root, url, clients.Factory(false), opts, log), 10s);
    if (!opened) return xerror::New("NewClient did not finish");
    return *opened;
  }

  std::shared_ptr<tarvelo::testing::RecordingLogger> log = std::make_shared<tarvelo::testing::RecordingLogger>();
  Sessions clients;
};

TEST_F(ProxyClientTest, AWssUrlWithoutPortGoesThroughHttpsProxyToPort443) {
  TempDir dir;
  auto cert = MakeCertificate(dir, "signing", "DNS:signing.example");
  Peer peer("echo", cert.cert, cert.key);
  TestProxy proxy_server(io, kEstablished, peer.port());
  Forward forward;
  xproxy::Config config{"", "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy_server.port()), ""};
  auto session = Open("wss://signing.example/",
                      {testing::WithCa(cert.cert), testing::WithDial(ProxyAwareDial(forward.Func(), config))});
  ASSERT_TRUE(session.ok()) << ErrText(session.error());
  ASSERT_EQ(proxy_server.state().requests.size(), 1u);
  const std::string& head = proxy_server.state().requests[0];
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "CONNECT signing.example:443 HTTP/1.1");
  EXPECT_EQ(Header(head, "Proxy-Authorization"), "Basic YWxpY2U6czNjcmV0");
  EXPECT_TRUE(peer.WaitFor("host signing.example")) << peer.Output();

  auto client = clients.made.at(0);
  std::string payload = "through the tunnel";
  auto err = tarvelo::testing::RunFor(io, client->conn()->Write(payload));
  ASSERT_TRUE(err && !*err);
  ASSERT_TRUE(RunUntil(io, [&] { return !client->received.empty(); }));
  EXPECT_EQ(client->received, std::vector<std::string>{payload});
}

TEST_F(ProxyClientTest, TheDialFunctionGetsTheUrlsHostWithItsDefaultPort) {
  Forward forward;
  for (const std::string url : {"ws://signing.example/", "wss://signing.example", "WSS://signing.example:8443/x?y",
                                "ws://alice:s3cret@signing.example/"}) {
    auto session = Open(url, {testing::WithDial(forward.Func())});
    EXPECT_EQ(ErrText(session.error()).find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(forward.dialled, (std::vector<std::string>{"signing.example:80", "signing.example:443",
                                                       "signing.example:8443", "signing.example:80"}));
}

TEST_F(ProxyClientTest, OnlyHttpProxySetMeansADirectConnectionForWss) {
  TestProxy proxy_server(io, kEstablished);
  Forward forward;
  xproxy::Config config{"http://127.0.0.1:" + std::to_string(proxy_server.port()), "", ""};
  auto session = Open("wss://signing.example/", {testing::WithDial(ProxyAwareDial(forward.Func(), config))});
  EXPECT_EQ(ErrText(session.error()), "test dialler refused signing.example:443");
  EXPECT_EQ(forward.dialled, std::vector<std::string>{"signing.example:443"});
  EXPECT_TRUE(proxy_server.state().requests.empty());
}

TEST_F(ProxyClientTest, TheOpenLimitCoversASilentProxy) {
  TestProxy proxy_server(io, "");
  Forward forward;
  // ws, not wss: the first wss open reads the trusted roots, which counts against the limit too
  // and on a busy machine could use it up before the proxy is reached.
  xproxy::Config config{"http://alice:s3cret@127.0.0.1:" + std::to_string(proxy_server.port()), "", ""};
  ClientOption short_open = [](ClientSettings& s) { s.open_timeout = 200ms; };
  const auto started = std::chrono::steady_clock::now();
  auto session = Open("ws://signing.example/", {short_open, testing::WithDial(ProxyAwareDial(forward.Func(), config))});
  const auto took = std::chrono::steady_clock::now() - started;
  // The limit's error says where the open hung.
  EXPECT_EQ(ErrText(session.error()),
            "websocket open did not finish within 200ms: can't read CONNECT response from proxy: context canceled");
  EXPECT_FALSE(Is(session.error(), xctx::Canceled()));
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(RunUntil(io, [&] { return proxy_server.state().closed_by_client == 1; }));
}

// Through a real tinyproxy. Loopback targets never take a proxy, so the target is 192.0.2.10 on
// the loopback device of a network namespace that the outer test makes: nothing leaves the
// machine, and the proxy rule still sees a remote host.
TEST(TinyproxyTest, TheMainCasesRunInsideANetworkNamespace) {
  if (tarvelo::testing::InNetNamespace()) GTEST_SKIP() << "the outer half; this process is the inner one";
  std::string why;
  if (!tarvelo::testing::CanUseNetNamespace(&why)) GTEST_SKIP() << why;
  tarvelo::testing::ProcessOptions o;
  o.argv = {tarvelo::testing::SelfPath(), "--gtest_filter=TinyproxyInNamespace.*"};
  auto result = tarvelo::testing::RunInNetNamespace(o);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("SKIPPED"), std::string::npos) << result.output;
}

class TinyproxyInNamespace : public ProxyClientTest {
 protected:
  void SetUp() override {
    if (!tarvelo::testing::InNetNamespace()) GTEST_SKIP() << "runs inside the namespace that TinyproxyTest makes";
  }
  void TearDown() override {
    root->Cancel();
    tarvelo::testing::RunFor(io, group.Wait());
  }

  Server Serve(const std::string& address) {
    auto started = StartServer(group.Context(), log, group, address, served.Factory(true));
    if (!started) throw std::runtime_error(ErrText(started.error()));
    return *started;
  }

  xctx::TaskGroup group{root};
  Sessions served;
};

TEST_F(TinyproxyInNamespace, TheProxyRulesAgainstARealProxy) {
  const std::string remote = tarvelo::testing::kNamespaceAddress;
  const std::string ws_port = std::to_string(Serve(remote + ":0").ListenPort());
  const std::string loopback_port = std::to_string(Serve("127.0.0.1:0").ListenPort());
  TempDir dir;
  auto cert = MakeCertificate(dir, "remote", "IP:" + remote);
  Peer wss_peer("echo", cert.cert, cert.key, remote, 443);
  // The suite's proxy canaries; in the URLs below mostly with a letter percent-encoded each.
  namespace canary = tarvelo::testing::canary;
  const std::string& user = canary::kProxyUser;
  const std::string& password = canary::kProxyPassword;
  tarvelo::testing::Tinyproxy proxy({user, password, {443, std::stoi(ws_port)}});
  auto encoded = [](const std::string& text) {
    char first[4];
    std::snprintf(first, sizeof first, "%%%02X", static_cast<unsigned char>(text[0]));
    return first + text.substr(1);
  };
  const std::string auth = proxy.Url(encoded(user) + ":" + encoded(password));

  struct Case {
    std::string name;
    xproxy::Config config;
    std::string url;
    std::string error;     // empty: opens and echoes
    std::string tunneled;  // the CONNECT target that tinyproxy must have logged once more, if any
  };
  const std::vector<Case> cases = {
      {"ws through HTTP_PROXY", {auth, "", ""}, "ws://" + remote + ":" + ws_port + "/", "", remote + ":" + ws_port},
      {"wss without port through HTTPS_PROXY", {"", auth, ""}, "wss://" + remote + "/", "", remote + ":443"},
      {"wss with only HTTP_PROXY goes direct", {auth, "", ""}, "wss://" + remote + "/", "", ""},
      {"loopback target goes direct", {auth, auth, ""}, "ws://127.0.0.1:" + loopback_port + "/", "", ""},
      {"user without password",
       {"", proxy.Url(user), ""},
       "wss://" + remote + "/",
       "connect server using proxy error, status code [407]",
       ""},
      // tinyproxy answers wrong credentials with 401 and missing ones with 407.
      {"wrong password",
       {"", proxy.Url(user + ":" + password + "x"), ""},
       "wss://" + remote + "/",
       "connect server using proxy error, status code [401]",
       ""},
      {"port the proxy does not allow",
       {auth, "", ""},
       "wss://" + remote + ":8443/",
       "connect server using proxy error, status code [403]",
       ""},
      {"proxy without port",
       {"", "http://" + user + ":" + password + "@127.0.0.1", ""},
       "wss://" + remote + "/",
       "can't connect to proxy: dial tcp: address 127.0.0.1: missing port in address",
       ""},
      {"https proxy",
       {"", "https://" + user + ":" + password + "@127.0.0.1:" + std::to_string(proxy.port()), ""},
       "wss://" + remote + "/",
       "only http proxy type supported for web socket connection, but got https",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = c.tunneled.empty() ? 0 : proxy.ConnectRequests(c.tunneled);
    const int all_before = proxy.ConnectRequests("");
    auto session = Open(c.url, {testing::WithCa(cert.cert), testing::WithDial(ProxyAwareDial(TcpDialer(), c.config))});
    if (!c.error.empty()) {
      EXPECT_EQ(ErrText(session.error()), c.error);
      EXPECT_EQ(ErrText(session.error()).find(password.substr(0, 6)), std::string::npos);
      continue;
    }
    ASSERT_TRUE(session.ok()) << ErrText(session.error()) << "\n" << proxy.Log();
    if (c.tunneled.empty()) {
      EXPECT_EQ(proxy.ConnectRequests(""), all_before);
    } else {
      EXPECT_EQ(proxy.ConnectRequests(c.tunneled), before + 1) << proxy.Log();
    }
    auto client = clients.made.back();
    std::string payload = "via " + c.name;
    auto err = tarvelo::testing::RunFor(io, client->conn()->Write(payload));
    ASSERT_TRUE(err && !*err);
    ASSERT_TRUE(RunUntil(io, [&] { return !client->received.empty(); }));
    EXPECT_EQ(client->received.back(), payload);
    (*session)->Close(nullptr);
  }
}

}  // namespace
}  // namespace tarvelo::xwebsocket
