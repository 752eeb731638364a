// The stand-in UI application as the agent gets it: downloaded from a loopback store, unpacked,
// started by the launcher, and connecting back to the port it was given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "commons/xctx/spawn.h"
#include "infrastructure/agentui/launcher.h"
#include "infrastructure/util/digest.h"
#include "support/fake_progress.h"
#include "support/loop.h"
#include "support/process.h"
#include "support/recording_logger.h"
#include "support/store.h"

namespace tarvelo::agentui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes one connection and keeps what it sends up to the end of the HTTP request head.
Task<void> AcceptOne(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::shared_ptr<std::string> head) {
  auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string buf(4096, '\0');
  while (head->find("\r\n\r\n") == std::string::npos && head->size() < 65536) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
    head->append(buf, 0, n);
  }
}

TEST(AgentUiStandinTest, TheStandinPackageIsFetchedStartedAndConnectsToThePort) {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  testing::TempDir work;
  testing::TestStore store;
  testing::FakeProgress progress;
  auto log = std::make_shared<testing::RecordingLogger>();
  const std::string archive = Read(fs::path(STANDIN_DIR) / "store" / UIPackage().download_path.substr(1));
  ASSERT_FALSE(archive.empty());
  store.Put(UIPackage().download_path, archive);
  // The client logs what it does to a file: the launcher discards its output.
  ::setenv("AGENT_UI_LOG", (fs::path(work.path()) / "ui.log").c_str(), 1);
  // However the test ends, the variable goes and the launcher with its application is stopped.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  xctx::Defer end_run([&] {
    ::unsetenv("AGENT_UI_LOG");
    ctx->Cancel();
    if (acceptor) acceptor->close();
    io.restart();
    io.run_for(10s);
  });

  acceptor =
      std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor->local_endpoint().port();
  auto head = std::make_shared<std::string>();
  xctx::Go(io.get_executor(), "accept", AcceptOne(acceptor, head));

  LaunchOptions options;
  options.packages.store_url = store.base_url();
  options.packages.http.proxy = xproxy::Config{};
  options.packages.exe_dir = work.path();
  options.packages.work_dir = work.path();
  options.package.sha256 = util::Sha256Hex(archive);
  options.log = log;
  auto err = testing::RunFor(io, Start(ctx, progress, port, options), 30s);
  ASSERT_TRUE(err.has_value());
  ASSERT_EQ(*err, nullptr) << ErrText(*err);
  EXPECT_THAT(progress.events, Contains("UI update: OK"));
  EXPECT_EQ(Read(fs::path(work.path()) / "agent-ui/version.txt"), "1.3.13");

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (head->find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(20ms);
  }
  EXPECT_THAT(*head, StartsWith("GET / HTTP/1.1\r\n")) << Read(fs::path(work.path()) / "ui.log");
  EXPECT_THAT(*head, HasSubstr("Host: 127.0.0.1:" + std::to_string(port) + "\r\n"));
  EXPECT_THAT(*head, HasSubstr("Upgrade: websocket\r\n"));

  ctx->Cancel();
  acceptor->close();
  io.restart();
  io.run_for(10s);
  EXPECT_TRUE(io.stopped()) << "the launcher outlived the run";
}

}  // namespace
}  // namespace tarvelo::agentui
