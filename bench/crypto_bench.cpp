// GenerateSignature through the crypto facade against the bare crypto-service round trip
// (connect, request, reply, close) to the same in-process service, side by side in one run. The
// machine is shared and noisy, so the pair is measured in rounds: each round runs both sides for
// the same short time, taking turns in slices of 50 ms (the side that goes first alternating
// from round to round), and the figures are the medians of the rounds (the ratio the median of
// the per-round ratios).
//
//   build-bench/bench/crypto_bench [--rounds=N] [--seconds=S] [--ops=N] [--only=facade|bare]
//
// --rounds (CRYPTO_BENCH_ROUNDS, default 7) and --seconds per side per round
// (CRYPTO_BENCH_SECONDS, default 0.5). --ops runs a fixed count per side per round instead of a
// time, and --only one side: for an instruction count under callgrind, where the difference of
// two counts divided by the difference of the operations is the cost of one operation.
//
// Prints a line per round, a summary, and one machine-readable BUDGET line.

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/xctx/spawn.h"
#include "infrastructure/corvik/corvik.h"
#include "support/fake_crypto_service.h"
#include "support/loop.h"
#include "support/process.h"

#include "args.h"

namespace tarvelo {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 0.95;
constexpr double kSlice = 0.05;  // seconds

struct World {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  testing::FakeCryptoService service{
      io, [](const testing::CryptoRequest&) {
        return testing::CryptoReply{testing::U8(0) + testing::Part(std::string(72, 's'))};
      }};
  const std::string host = service.host();
  testing::TempDir work;
  std::shared_ptr<corvik::Corvik> facade;
  key::GenerateSignatureRequest request{{"A1B2", "le-77"}, domain::Secret("secret"), key::Bytes(32, 7), {}};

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
    // The peer-user check stays on, as in production: it is part of the facade's cost.
    auto launcher = std::make_shared<corvik::Launcher>(ctx, events, corvik::LauncherConfig{.work_dir = work.path()});
    facade = std::make_shared<corvik::Corvik>(nullptr, events, launcher, "", true);
  }
  ~World() {
    ctx->Cancel();
    for (int i = 0; i < 50; ++i) testing::Drain(io);
  }

  // One signature through the facade.
  bool Facade() {
    auto r = testing::RunFor(io, facade->GenerateSignature(ctx, request));
    return r && r->ok() && (*r)->size() == 72;
  }

  // One bare round trip: the same request bytes, the whole reply read, the connection closed.
  bool Bare() {
    auto r = testing::RunFor(io, BareExchange(host));
    return r && *r;
  }

  static Task<bool> BareExchange(std::string host) {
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
    co_return reply[0] == 0;
  }
};

struct Options {
  int rounds = 7;
  double seconds = 0.5;
  long ops = 0;      // a fixed count per side instead of a time
  std::string only;  // "facade" or "bare": one side alone
};

bool ParseArgs(int argc, char** argv, Options& o) {
  using tarvelo::bench::Number;
  bool good = true;
  auto set = [&good](auto& field, std::string_view text, auto min, auto max) {
    const auto n = Number<std::remove_reference_t<decltype(field)>>(text, min, max);
    good = good && n;
    if (n) field = *n;
  };
  if (const char* v = std::getenv("CRYPTO_BENCH_ROUNDS")) set(o.rounds, v, 1, 1000);
  if (const char* v = std::getenv("CRYPTO_BENCH_SECONDS")) set(o.seconds, v, 0.001, 3600.0);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      return a.substr(0, name.size()) == name ? argv[i] + name.size() : nullptr;
    };
    if (const char* v = value("--rounds=")) {
      set(o.rounds, v, 1, 1000);
    } else if (const char* v = value("--seconds=")) {
      set(o.seconds, v, 0.001, 3600.0);
    } else if (const char* v = value("--ops=")) {
      set(o.ops, v, 0L, 100000000L);
    } else if (const char* v = value("--only=")) {
      o.only = v;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--seconds=S] [--ops=N] [--only=facade|bare]\n", argv[0]);
      return false;
    }
  }
  if (!good || !(o.only.empty() || o.only == "facade" || o.only == "bare")) {
    std::fprintf(stderr, "%s: bad options\n", argv[0]);
    return false;
  }
  return true;
}

// What one side did in a round.
struct Tally {
  long ops = 0;
  double seconds = 0;
  double PerSecond() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
};

// One slice of a side: op run for the slice's time, or the fixed count; false on a failure.
template <class Op>
bool Slice(Tally& tally, double seconds, long count, Op op) {
  long done = 0;
  auto start = Clock::now();
  for (;;) {
    if (!op()) return false;
    ++done;
    std::chrono::duration<double> elapsed = Clock::now() - start;
    if (count > 0 ? done >= count : elapsed.count() >= seconds) {
      tally.ops += done;
      tally.seconds += elapsed.count();
      return true;
    }
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace
}  // namespace tarvelo

int main(int argc, char** argv) {
  using namespace tarvelo;
  Options o;
  if (!ParseArgs(argc, argv, o)) return 2;
  World w;
  // The first operation starts the service; a few of each warm the caches before measuring.
  for (int i = 0; i < 20; ++i) {
    if (!w.Facade() || !w.Bare()) {
      std::fprintf(stderr, "crypto_bench: warm-up operation failed\n");
      return 1;
    }
  }

  std::vector<double> facade, bare, ratios;
  const bool want_facade = o.only != "bare", want_bare = o.only != "facade";
  for (int round = 0; round < o.rounds; ++round) {
    Tally ft, bt;
    const bool facade_first = round % 2 == 0;
    // The two sides take turns in short slices until each has had its time, so that a change
    // of the machine's load in the round falls on both alike.
    const double slice = std::min(kSlice, o.seconds);
    auto needs = [&](bool is_facade) {
      if (!(is_facade ? want_facade : want_bare)) return false;
      const Tally& t = is_facade ? ft : bt;
      return o.ops > 0 ? t.ops == 0 : t.seconds < o.seconds;
    };
    while (needs(true) || needs(false)) {
      for (int side = 0; side < 2; ++side) {
        const bool is_facade = (side == 0) == facade_first;
        if (!needs(is_facade)) continue;
        bool ok = is_facade ? Slice(ft, slice, o.ops, [&] { return w.Facade(); })
                            : Slice(bt, slice, o.ops, [&] { return w.Bare(); });
        if (!ok) {
          std::fprintf(stderr, "crypto_bench: %s operation failed\n", is_facade ? "facade" : "bare");
          return 1;
        }
      }
    }
    const double f = ft.PerSecond(), b = bt.PerSecond();
    std::printf("round %d (%s first): facade %.0f ops/s, bare %.0f ops/s", round + 1, facade_first ? "facade" : "bare",
                f, b);
    if (f > 0 && b > 0) std::printf(", facade/bare %.3f", f / b);
    std::printf("\n");
    std::fflush(stdout);
    facade.push_back(f);
    bare.push_back(b);
    if (f > 0 && b > 0) ratios.push_back(f / b);
  }
  if (ratios.empty()) return 0;  // one side alone: no budget

  double value = Median(facade), floor = Median(bare), ratio = Median(ratios);
  bool met = ratio >= kTarget;
  std::printf(
      "crypto facade GenerateSignature: %.0f ops/s, bare crypto-service round trip %.0f ops/s (medians of %d "
      "rounds); median facade/bare %.4f, target >= %.2f: %s\n",
      value, floor, o.rounds, ratio, kTarget, met ? "met" : "MISSED");
  std::printf(
      "BUDGET {\"budget\": \"crypto facade: GenerateSignature\", \"against\": \"bare crypto-service round "
      "trip\", \"value\": %.1f, \"floor\": %.1f, \"unit\": \"ops/s\", \"ratio\": %.4f, \"target\": \">= "
      "%.2f\", \"met\": %s, \"rounds\": %d}\n",
      value, floor, ratio, kTarget, met ? "true" : "false", o.rounds);
  return 0;
}
