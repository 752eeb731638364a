#include "commons/msgbus/bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "support/loop.h"
#include "support/recording_logger.h"

namespace tarvelo::msgbus {
namespace {

using ::testing::Contains;
using testing::Drain;
using ::testing::HasSubstr;
using testing::RecordingLogger;
using testing::RunFor;

struct Ping {
  static constexpr std::string_view kTypeName = "Ping";
  int n = 0;
};
std::string MessageText(const Ping& p) { return "{n: " + std::to_string(p.n) + "}"; }
struct Pong {
  static constexpr std::string_view kTypeName = "Pong";
};
std::string MessageText(const Pong&) { return "{}"; }

struct BusTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<Bus> bus = NewBus(io.get_executor(), log);
};

Task<std::optional<Message>> Next(xchan::Receiver<Message> rx) { co_return co_await rx.Receive(); }

TEST_F(BusTest, DeliversToMatchingSubscribersAndLogsTheCounts) {
  auto pings = bus->Subscribe("pings", TypeFilter<Ping>());
  auto all = bus->Subscribe("all", AllMessages());
  bus->Publish(std::make_shared<const Ping>(Ping{3}));

  // Deliveries serve subscribers one after another, so both must be receiving.
  std::optional<std::optional<Message>> b;
  asio::co_spawn(io, Next(all.rx), [&](std::exception_ptr, std::optional<Message> m) { b = m; });
  auto a = RunFor(io, Next(pings.rx));
  Drain(io);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((**a).As<Ping>()->n, 3);
  EXPECT_EQ((**a).As<Ping>(), (**b).As<Ping>()) << "every receiver reads the same record";
  Drain(io);
  EXPECT_THAT(log->Lines(), Contains("Subscribe: pings"));
  EXPECT_THAT(log->Lines(), Contains("2/2 consumers got: Ping({n: 3})\n"));
}

TEST_F(BusTest, NothingMatchingLogsZeroOfZero) {
  auto pongs = bus->Subscribe("pongs", TypeFilter<Pong>());
  bus->Publish(std::make_shared<const Ping>(Ping{1}));
  Drain(io);
  EXPECT_THAT(log->Lines(), Contains("0/0 consumers got: Ping({n: 1})\n"));
}

TEST_F(BusTest, UnsubscribingWhileADeliveryWaitsCountsAsNotDelivered) {
  auto first = bus->Subscribe("first", AllMessages());
  auto second = bus->Subscribe("second", AllMessages());
  bus->Publish(std::make_shared<const Ping>(Ping{1}));
  Drain(io);
  // Neither receives yet; whichever the delivery serves first is unsubscribed, then the other
  // takes its message.
  first.unsubscribe();
  auto got = RunFor(io, Next(second.rx));
  ASSERT_TRUE(got && *got);
  Drain(io);
  EXPECT_THAT(log->Lines(), Contains("1/2 consumers got: Ping({n: 1})\n"));
  EXPECT_THAT(log->Lines(), Contains("Unsubscribe: first"));
  auto end = RunFor(io, Next(first.rx));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value()) << "an unsubscribed endpoint reports the end";
}

TEST_F(BusTest, ClosedBus) {
  auto sub = bus->Subscribe("before", AllMessages());
  bus->Close();
  auto end = RunFor(io, Next(sub.rx));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  auto late = bus->Subscribe("after", AllMessages());
  EXPECT_TRUE(late.rx.IsClosed()) << "a subscription on a closed bus starts at its end";
  late.unsubscribe();
  bus->Publish(std::make_shared<const Ping>(Ping{9}));
  Drain(io);
  EXPECT_THAT(log->Lines(), Contains("0/0 consumers got: Ping({n: 9})\n"));
  EXPECT_THAT(log->Lines(), Contains("Unsubscribe: after"));
}

TEST_F(BusTest, ASubscriberMayPublishFromItsLoopAndReceivesItsOwnMessages) {
  auto sub = bus->Subscribe("echo", AllMessages());
  auto loop = [](std::shared_ptr<Bus> b, xchan::Receiver<Message> rx) -> Task<int> {
    int pongs = 0;
    while (auto m = co_await rx.Receive()) {
      if (m->Is<Ping>()) b->Publish(std::make_shared<const Pong>());
      if (m->Is<Pong>() && ++pongs == 2) break;
    }
    co_return pongs;
  };
  bus->Publish(std::make_shared<const Ping>(Ping{1}));
  bus->Publish(std::make_shared<const Ping>(Ping{2}));
  auto pongs = RunFor(io, loop(bus, sub.rx));
  EXPECT_EQ(pongs, std::optional<int>(2));
}

TEST_F(BusTest, MessagesPublishedBackToBackMayArriveInEitherOrderButAllArrive) {
  auto sub = bus->Subscribe("all", AllMessages());
  for (int i = 0; i < 50; ++i) bus->Publish(std::make_shared<const Ping>(Ping{i}));
  auto collect = [](xchan::Receiver<Message> rx) -> Task<int> {
    int sum = 0;
    for (int i = 0; i < 50; ++i) sum += (co_await rx.Receive())->As<Ping>()->n;
    co_return sum;
  };
  EXPECT_EQ(RunFor(io, collect(sub.rx)), std::optional<int>(49 * 50 / 2));
}

}  // namespace
}  // namespace tarvelo::msgbus
