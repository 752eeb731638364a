// A sign request's round trip through a key session (the server's SignRequest in, the key's
// SignAnswer out) beside a bare WebSocket echo round trip of the same size, both against one
// in-process gateway peer on loopback in the same run. The signature is made up at once, so the
// figure is the agent's own cost: codec, bus, key session and transport.
//
//   build/bench/server_link_bench

#include <benchmark/benchmark.h>

#include <cstdio>

#include "agentgw/agentgw.pb.h"
#include "commons/msgbus/bus.h"
#include "commons/xchan/safe.h"
#include "commons/xctx/spawn.h"
#include "commons/xwebsocket/websocket.h"
#include "domain/events.h"
#include "domain/server/key_session.h"
#include "infrastructure/serverws/codec.h"
#include "infrastructure/serverws/serverws.h"
#include "support/loop.h"

namespace tarvelo {
namespace {

namespace agentgw = ::ovk::tarvelo::server::agentgw;
using Conns = xchan::Safe<std::shared_ptr<xwebsocket::Conn>>;

class Quiet final : public xlog::Logger {
 public:
  void Log(std::string_view) override {}
};

// The server side of a connection: the benchmark drives its reads and writes itself.
class PeerSession final : public xwebsocket::WSSession {
 public:
  PeerSession(asio::any_io_executor ex, std::shared_ptr<xwebsocket::Conn> conn)
      : conn_(std::move(conn)), closed_(std::move(ex)) {}
  Task<Err> Consume() override {
    // Reading belongs to the benchmark; this task only waits for the end.
    co_await closed_.AsyncWait(asio::as_tuple(asio::use_awaitable));
    co_return xctx::Canceled();
  }
  void Close(Err) override {
    conn_->Close();
    closed_.Set();
  }

 private:
  std::shared_ptr<xwebsocket::Conn> conn_;
  xchan::Event closed_;
};

// The agent's side of the bare echo: every message goes straight back.
class EchoSession final : public xwebsocket::WSSession {
 public:
  explicit EchoSession(std::shared_ptr<xwebsocket::Conn> conn) : conn_(std::move(conn)) {}
  Task<Err> Consume() override {
    auto message = co_await conn_->Read();
    if (!message) co_return message.error();
    co_return co_await conn_->Write(std::move(*message));
  }
  void Close(Err) override { conn_->Close(); }

 private:
  std::shared_ptr<xwebsocket::Conn> conn_;
};

std::string Encode(const google::protobuf::Message& m) { return serverws::MarshalProtoMessage(m).value(); }

struct World {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  std::shared_ptr<xlog::Logger> log = std::make_shared<Quiet>();
  std::shared_ptr<msgbus::Bus> bus = msgbus::NewBus(io.get_executor(), log);
  std::shared_ptr<Conns> accepted = Conns::Make(io.get_executor());
  xctx::TaskGroup group{ctx};
  std::string url;
  std::shared_ptr<xwebsocket::Conn> to_key_session;  // the peer's end of the key session's connection
  std::shared_ptr<xwebsocket::Conn> to_echo;         // the peer's end of the echo connection
  domain::KeyContainerID key{"A1B2", "le-77"};
  int next_id = 0;

  World() {
    auto factory = [this](xctx::Ctx, std::shared_ptr<xwebsocket::Conn> conn) -> std::shared_ptr<xwebsocket::WSSession> {
      xctx::Go(io.get_executor(), "hand over", Hand(accepted, conn));
      return std::make_shared<PeerSession>(io.get_executor(), conn);
    };
    auto server = xwebsocket::StartServer(ctx, log, group, "127.0.0.1:0", factory);
    url = "ws://127.0.0.1:" + std::to_string(server->ListenPort()) + "/";
    xctx::Go(io.get_executor(), "signer", Signer(bus->Subscribe("signer", domain::KeyFilter(key)), bus, key));
    server::NewKeySession(ctx, key, bus, serverws::NewClient(log, url), {.version = "1.0.0", .log = log});
    domain::Publish(*bus, domain::EventSessionOpenRequested{key});
    to_key_session = *testing::RunFor(io, Accept());
    testing::RunFor(io, OpenKeySession());

    auto echo_factory = [](xctx::Ctx,
                           std::shared_ptr<xwebsocket::Conn> conn) -> std::shared_ptr<xwebsocket::WSSession> {
      return std::make_shared<EchoSession>(conn);
    };
    auto echo = testing::RunFor(io, xwebsocket::NewClient(ctx, url, echo_factory, {}, log));
    if (!echo || !echo->ok()) throw std::runtime_error("echo client did not connect");
    to_echo = *testing::RunFor(io, Accept());
  }
  ~World() {
    ctx->Cancel();
    bus->Close();
    for (int i = 0; i < 50; ++i) testing::Drain(io);
  }

  static Task<void> Hand(std::shared_ptr<Conns> accepted, std::shared_ptr<xwebsocket::Conn> conn) {
    co_await accepted->Send(std::move(conn));
  }
  Task<std::shared_ptr<xwebsocket::Conn>> Accept() {
    auto conn = co_await accepted->Receive();
    co_return conn.value_or(nullptr);
  }
  // Reads the agent's Version and reports the session open.
  Task<void> OpenKeySession() {
    auto version = co_await to_key_session->Read();
    if (!version) throw std::runtime_error("no Version");
    agentgw::SessionOpened opened;
    opened.mutable_state()->set_access_token("token");
    auto bytes = Encode(opened);
    co_await to_key_session->Write(std::move(bytes));
  }

  // Stands for the key actor and the UI: every request is signed the moment it shows.
  static Task<void> Signer(msgbus::Subscription sub, std::shared_ptr<msgbus::Bus> bus, domain::KeyContainerID key) {
    auto rx = sub.rx();
    while (auto message = co_await rx.Receive()) {
      if (auto* e = message->As<domain::EventSignRequested>()) {
        domain::Publish(*bus, domain::EventSignGenerated{key, e->ReqID, {domain::Bytes(72, 's')}});
      }
    }
  }

  std::string SignRequestBytes() {
    agentgw::SignRequest request;
    request.set_req_id("r" + std::to_string(next_id++));
    request.add_digests(std::string(32, 'd'));
    return Encode(request);
  }

  // One request through the key session and its answer back; the server's verdict follows, so
  // that the key session's table of requests stays as small as in real use.
  Task<bool> SignRoundTrip(std::string request) {
    co_await to_key_session->Write(std::move(request));
    auto answer = co_await to_key_session->Read();
    if (!answer) co_return false;
    auto decoded = serverws::UnmarshalProtoMessage(*answer);
    auto* sign_answer = decoded && *decoded ? dynamic_cast<agentgw::SignAnswer*>(decoded->get()) : nullptr;
    if (!sign_answer || !sign_answer->sign()) co_return false;
    agentgw::SignResult result;
    result.set_req_id(sign_answer->req_id());
    auto verdict = Encode(result);
    co_await to_key_session->Write(std::move(verdict));
    co_return true;
  }

  Task<bool> EchoRoundTrip(std::string message) {
    co_await to_echo->Write(std::move(message));
    auto echoed = co_await to_echo->Read();
    co_return echoed.ok();
  }
};

World& TheWorld() {
  static World world;
  return world;
}

void BM_SignRequestThroughKeySession(benchmark::State& state) {
  auto& w = TheWorld();
  for (auto _ : state) {
    auto ok = testing::RunFor(w.io, w.SignRoundTrip(w.SignRequestBytes()));
    if (!ok || !*ok) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareWebSocketEcho(benchmark::State& state) {
  auto& w = TheWorld();
  for (auto _ : state) {
    // The same work on the peer's side as the sign path: a message made, one sent, one read.
    auto ok = testing::RunFor(w.io, w.EchoRoundTrip(w.SignRequestBytes()));
    if (!ok || !*ok) state.SkipWithError("echo failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SignRequestThroughKeySession)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareWebSocketEcho)->MinTime(2.0)->UseRealTime();

// Reports both round trip times and their ratio after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      double micros = run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
      (run.benchmark_name().find("KeySession") != std::string::npos ? sign_ : echo_) = micros;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (sign_ > 0 && echo_ > 0) {
      std::printf("sign round trip %.1f us, bare echo %.1f us, sign/echo = %.2f\n", sign_, echo_, sign_ / echo_);
    }
  }

 private:
  double sign_ = 0, echo_ = 0;
};

}  // namespace
}  // namespace tarvelo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvelo::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
