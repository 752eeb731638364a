// GenerateSignature through the crypto facade against a fast in-process service, beside a bare
// loopback connect-request-close loop in the same run. The ratio is the floor the key signing
// path is judged against.
//
//   build/bench/crypto_bench

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "commons/xctx/spawn.h"
#include "infrastructure/corvik/corvik.h"
#include "support/fake_crypto_service.h"
#include "support/loop.h"
#include "support/process.h"

namespace tarvelo {
namespace {

using asio::ip::tcp;

struct World {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  testing::FakeCryptoService service{
      io, [](const testing::CryptoRequest&) {
        return testing::CryptoReply{testing::U8(0) + testing::Part(std::string(72, 's'))};
      }};
  testing::TempDir work;
  std::shared_ptr<corvik::Corvik> facade;

  World() {
    // A "Java" that only announces the in-process service's port.
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(work.path()) / "corvik-agent/bin");
    auto java = fs::path(work.path()) / "corvik-agent/bin/java";
    std::ofstream(java) << "#!/bin/sh\necho port=" << service.host().substr(service.host().find(':') + 1)
                        << "\nexec /bin/sleep 100000\n";
    ::chmod(java.c_str(), 0755);
    auto events = xchan::Safe<std::string>::Make(io.get_executor());
    auto drain = [](corvik::Events e) -> Task<void> {
      while (co_await e->Receive()) {
      }
    }(events);
    xctx::Go(io.get_executor(), "event drain", std::move(drain));
    auto launcher = std::make_shared<corvik::Launcher>(ctx, events, corvik::LauncherConfig{.work_dir = work.path()});
    facade = std::make_shared<corvik::Corvik>(nullptr, events, launcher, "", true);
  }
  ~World() {
    ctx->Cancel();
    for (int i = 0; i < 50; ++i) testing::Drain(io);
  }
};

World& TheWorld() {
  static World world;
  return world;
}

void BM_GenerateSignatureThroughFacade(benchmark::State& state) {
  auto& w = TheWorld();
  key::GenerateSignatureRequest request{{"A1B2", "le-77"}, domain::Secret("secret"), key::Bytes(32, 7), {}};
  for (auto _ : state) {
    auto r = testing::RunFor(w.io, w.facade->GenerateSignature(w.ctx, request));
    if (!r || !r->ok()) state.SkipWithError("sign failed");
  }
  state.SetItemsProcessed(state.iterations());
}

Task<bool> BareExchange(std::string host) {
  auto ex = co_await asio::this_coro::executor;
  auto colon = host.find(':');
  tcp::socket socket(ex);
  const tcp::endpoint endpoint(asio::ip::make_address(host.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(host.substr(colon + 1))));
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  std::string request = testing::U8(2) + testing::Part(std::string(32, '\7')) + testing::Part("A1B2:le-77") +
                        testing::Part("secret") + testing::I32(0);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string reply(1 + 4 + 72, '\0');
  co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
  co_return true;
}

void BM_BareLoopbackExchange(benchmark::State& state) {
  auto& w = TheWorld();
  for (auto _ : state) testing::RunFor(w.io, BareExchange(w.service.host()));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GenerateSignatureThroughFacade)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareLoopbackExchange)->MinTime(2.0)->UseRealTime();

// Reports both rates and their ratio after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      double per_second = static_cast<double>(run.iterations) / run.real_accumulated_time;
      (run.benchmark_name().find("Facade") != std::string::npos ? facade_ : bare_) = per_second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (facade_ > 0 && bare_ > 0) {
      std::printf("facade %.0f ops/s, bare loopback %.0f ops/s, facade/bare = %.2f\n", facade_, bare_, facade_ / bare_);
    }
  }

 private:
  double facade_ = 0, bare_ = 0;
};

}  // namespace
}  // namespace tarvelo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvelo::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
