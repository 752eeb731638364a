#include "commons/xchan/safe.h"

#include <gtest/gtest.h>

#include "commons/xchan/select.h"
#include "commons/xctx/context.h"
#include "support/loop.h"

namespace tarvelo::xchan {
namespace {

using testing::Drain;
using testing::RunFor;

// A completion that lets a task's exception fail the test where the loop runs.
void Rethrow(std::exception_ptr ex) {
  if (ex) std::rethrow_exception(ex);
}

struct SafeTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<Safe<int>> safe = Safe<int>::Make(io.get_executor());

  // Starts a Send in the background; *result is set once it completes.
  void StartSend(int value, std::optional<bool>* result) {
    asio::co_spawn(
        io, [](std::shared_ptr<Safe<int>> s, int v) -> Task<bool> { co_return co_await s->Send(v); }(safe, value),
        [result](std::exception_ptr ex, bool ok) {
          if (ex) std::rethrow_exception(ex);
          *result = ok;
        });
  }
};

TEST_F(SafeTest, SendCompletesOnlyWhenAReceiverTakesTheValue) {
  std::optional<bool> sent;
  StartSend(7, &sent);
  Drain(io);
  EXPECT_FALSE(sent.has_value()) << "a send must wait for a receiver";

  auto got = RunFor(io, safe->Receive());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value_or(-1), 7);
  Drain(io);
  EXPECT_EQ(sent, std::optional<bool>(true));
}

TEST_F(SafeTest, CloseReleasesABlockedSenderWithFalse) {
  for (bool close_from_receiver : {true, false}) {
    SCOPED_TRACE(close_from_receiver ? "receiver closes" : "sender side closes");
    safe = Safe<int>::Make(io.get_executor());
    Receiver<int> rx(safe);
    std::optional<bool> sent;
    StartSend(1, &sent);
    Drain(io);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(close_from_receiver ? rx.Close() : safe->Close());
    Drain(io);
    EXPECT_EQ(sent, std::optional<bool>(false));
    EXPECT_FALSE(close_from_receiver ? safe->Close() : rx.Close()) << "the other side finds it closed";
    // Nothing was delivered on the closed channel.
    auto got = RunFor(io, rx.Receive());
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
}

TEST_F(SafeTest, CloseEndsABlockedReceiver) {
  std::optional<std::optional<int>> got;
  asio::co_spawn(io, safe->Receive(), [&](std::exception_ptr ex, std::optional<int> v) {
    if (ex) std::rethrow_exception(ex);
    got = v;
  });
  Drain(io);
  ASSERT_FALSE(got.has_value());
  safe->Close();
  Drain(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST_F(SafeTest, ClosedSafe) {
  EXPECT_TRUE(safe->Close());
  EXPECT_FALSE(safe->Close()) << "only the first Close reports true";
  EXPECT_TRUE(safe->IsClosed());
  EXPECT_TRUE(safe->Closed().IsSet());
  auto sent = RunFor(io, safe->Send(1));
  EXPECT_EQ(sent, std::optional<bool>(false));
  auto got = RunFor(io, safe->Receive());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

// The two ways a loop receives while watching for its end: a select over both, and the
// receive-or-stop helper. Each adds what it received to *count.
Task<void> ReceiveBySelect(std::shared_ptr<Safe<int>> s, xctx::Ctx c, int* count) {
  auto receive = s->AsyncReceive(asio::deferred);
  auto done = c->AsyncWait(asio::deferred);
  auto [order, recv_ec, value, done_ec] = co_await Select(std::move(receive), std::move(done));
  (void)order;
  (void)done_ec;
  if (!recv_ec) *count += value;
}

Task<void> ReceiveByReceiveUntil(std::shared_ptr<Safe<int>> s, xctx::Ctx c, int* count) {
  Receiver<int> rx(s);
  xchan::Event stop = c->Done();
  auto value = co_await ReceiveUntil(rx, stop);
  if (value) *count += *value;
}

// A receive that races a cancellation in the same turn must never lose a value the sender
// was told it delivered, and never see a value twice. Both orders are tried, for both ways.
TEST_F(SafeTest, AReceiveRacingTheEndNeverLosesAValue) {
  using Receive = Task<void> (*)(std::shared_ptr<Safe<int>>, xctx::Ctx, int*);
  for (auto [name, receive] : {std::pair<const char*, Receive>{"select", ReceiveBySelect},
                               std::pair<const char*, Receive>{"receive until", ReceiveByReceiveUntil}}) {
    SCOPED_TRACE(name);
    constexpr int kRounds = 2000;
    int delivered = 0;
    int received = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto ctx = xctx::Context::Background(io.get_executor());
      asio::co_spawn(io, receive(safe, ctx, &received), Rethrow);
      Drain(io);
      const bool cancel_first = i % 2 == 1;
      asio::post(io, [&, ctx] {
        if (cancel_first) ctx->Cancel();
        safe->AsyncSend(1, [&](error_code ec) {
          if (!ec) ++delivered;
        });
        if (!cancel_first) ctx->Cancel();
      });
      Drain(io);
      safe->Close();
      Drain(io);
      safe = Safe<int>::Make(io.get_executor());
    }
    EXPECT_EQ(received, delivered);
    EXPECT_EQ(delivered, kRounds) << "the receiver was waiting, so every send is taken";
  }
}

// A send that loses a select after its value was taken reports the delivery.
TEST_F(SafeTest, SelectReportsADeliveredSend) {
  constexpr int kRounds = 2000;
  int sender_says = 0;
  int receiver_got = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto ctx = xctx::Context::Background(io.get_executor());
    asio::co_spawn(
        io,
        [](std::shared_ptr<Safe<int>> s, xctx::Ctx c, int* n) -> Task<void> {
          auto send = s->AsyncSend(1, asio::deferred);
          auto done = c->AsyncWait(asio::deferred);
          auto [order, send_ec, done_ec] = co_await Select(std::move(send), std::move(done));
          (void)order;
          (void)done_ec;
          if (!send_ec) ++*n;
        }(safe, ctx, &sender_says),
        Rethrow);
    Drain(io);
    const bool cancel_first = i % 2 == 1;
    asio::post(io, [&, ctx] {
      if (cancel_first) ctx->Cancel();
      safe->AsyncReceive([&](error_code ec, int v) {
        if (!ec) receiver_got += v;
      });
      if (!cancel_first) ctx->Cancel();
    });
    Drain(io);
    safe->Close();
    Drain(io);
    safe = Safe<int>::Make(io.get_executor());
  }
  EXPECT_EQ(sender_says, receiver_got);
  EXPECT_EQ(receiver_got, kRounds);
}

}  // namespace
}  // namespace tarvelo::xchan
