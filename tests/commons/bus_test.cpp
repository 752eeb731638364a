#include "commons/msgbus/bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "commons/xctx/spawn.h"
#include "support/loop.h"
#include "support/recording_logger.h"

namespace tarvelo::msgbus {
namespace {

using ::testing::Contains;
using testing::Drain;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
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

Task<std::optional<Message>> Next(xchan::Receiver<Message> rx) { co_return co_await rx.Receive(); }

// Receives up to n messages and keeps their Ping numbers in order of arrival.
Task<void> Collect(xchan::Receiver<Message> rx, int n, std::shared_ptr<std::vector<int>> out) {
  for (int i = 0; i < n; ++i) {
    auto m = co_await rx.Receive();
    if (!m) co_return;
    out->push_back(m->As<Ping>()->n);
  }
}

std::vector<int> Range(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

struct BusTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<Bus> bus = NewBus(io.get_executor(), log);

  void PublishPing(int n) { bus->Publish(std::make_shared<const Ping>(Ping{n})); }

  // Starts a receiver that collects n messages from sub.
  std::shared_ptr<std::vector<int>> StartCollect(const Subscription& sub, int n) {
    auto out = std::make_shared<std::vector<int>>();
    xctx::Go(io.get_executor(), "collect", Collect(sub.rx(), n, out), log);
    return out;
  }

  std::vector<std::string> DeliveryLines() const {
    std::vector<std::string> out;
    for (auto& line : log->Lines()) {
      if (line.find("consumers got") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  int Count(const std::string& line) const {
    auto lines = log->Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
};

TEST_F(BusTest, DeliversToMatchingSubscribersAndLogsTheCounts) {
  auto pings = bus->Subscribe("pings", TypeFilter<Ping>());
  auto all = bus->Subscribe("all", AllMessages());
  auto pongs = bus->Subscribe("pongs", TypeFilter<Pong>());
  PublishPing(3);

  auto a = RunFor(io, Next(pings.rx()));
  auto b = RunFor(io, Next(all.rx()));
  Drain(io);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((**a).As<Ping>()->n, 3);
  EXPECT_EQ((**a).As<Ping>(), (**b).As<Ping>()) << "every receiver reads the same record";
  EXPECT_THAT(log->Lines(), Contains("Subscribe: pings"));
  EXPECT_THAT(DeliveryLines(), ElementsAreArray({"2/2 consumers got: Ping({n: 3})\n"}));
}

TEST_F(BusTest, NothingMatchingLogsZeroOfZero) {
  auto pongs = bus->Subscribe("pongs", TypeFilter<Pong>());
  PublishPing(1);
  Drain(io);
  EXPECT_THAT(log->Lines(), Contains("0/0 consumers got: Ping({n: 1})\n"));
}

TEST_F(BusTest, UnsubscribingWhileADeliveryWaitsCountsAsNotDelivered) {
  auto first = bus->Subscribe("first", AllMessages());
  auto second = bus->Subscribe("second", AllMessages());
  PublishPing(1);
  Drain(io);
  // Neither receives yet; first goes away, then second takes its message.
  first.Unsubscribe();
  auto got = RunFor(io, Next(second.rx()));
  ASSERT_TRUE(got && *got);
  Drain(io);
  EXPECT_THAT(DeliveryLines(), ElementsAreArray({"1/2 consumers got: Ping({n: 1})\n"}));
  EXPECT_THAT(log->Lines(), Contains("Unsubscribe: first"));
  auto end = RunFor(io, Next(first.rx()));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value()) << "an unsubscribed endpoint reports the end";
}

TEST_F(BusTest, ClosedBus) {
  auto sub = bus->Subscribe("before", AllMessages());
  bus->Close();
  auto end = RunFor(io, Next(sub.rx()));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  auto late = bus->Subscribe("after", AllMessages());
  EXPECT_TRUE(late.rx().IsClosed()) << "a subscription on a closed bus starts at its end";
  late.Unsubscribe();
  PublishPing(9);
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
  PublishPing(1);
  PublishPing(2);
  auto pongs = RunFor(io, loop(bus, sub.rx()));
  EXPECT_EQ(pongs, std::optional<int>(2));
}

TEST_F(BusTest, EverySubscriberReceivesInPublishOrder) {
  auto first = bus->Subscribe("first", AllMessages());
  auto second = bus->Subscribe("second", AllMessages());
  constexpr int kMessages = 50;
  // One receiver is already waiting, the other starts late: both see the publish order.
  auto early = StartCollect(first, kMessages);
  Drain(io);
  for (int i = 0; i < kMessages; ++i) PublishPing(i);
  Drain(io);
  auto late = StartCollect(second, kMessages);
  Drain(io);
  EXPECT_THAT(*early, ElementsAreArray(Range(kMessages)));
  EXPECT_THAT(*late, ElementsAreArray(Range(kMessages)));
}

// Subscribers that never receive hold up nobody else, and what is queued for them is refused
// when they go: each message is then logged once, and nothing is left waiting.
// A message held up at subscribers that stall must not be overtaken at a live one by the next
// message, which those subscribers do not take.
TEST_F(BusTest, AMessageHeldElsewhereIsNotOvertaken) {
  std::vector<Subscription> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(bus->Subscribe("stalled", [](const Message& m) { return m.As<Ping>()->n == 0; }));
  }
  auto live = bus->Subscribe("live", AllMessages());
  auto got = StartCollect(live, 2);
  Drain(io);
  PublishPing(0);
  PublishPing(1);
  Drain(io);
  EXPECT_THAT(*got, ElementsAreArray(Range(2)));
}

TEST_F(BusTest, AStalledSubscriberHoldsUpOnlyItself) {
  constexpr int kMessages = 20;
  std::vector<Subscription> stalled;
  std::vector<Subscription> live;
  std::vector<std::shared_ptr<std::vector<int>>> got;
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(bus->Subscribe("stalled", AllMessages()));
    live.push_back(bus->Subscribe("live", AllMessages()));
    got.push_back(StartCollect(live.back(), kMessages));
  }
  for (int i = 0; i < kMessages; ++i) PublishPing(i);
  Drain(io);
  for (auto& g : got) EXPECT_THAT(*g, ElementsAreArray(Range(kMessages)));
  EXPECT_THAT(DeliveryLines(), IsEmpty()) << "a message is logged only when every subscriber took or refused it";

  stalled.clear();
  Drain(io);
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(Count("5/10 consumers got: Ping({n: " + std::to_string(i) + "})\n"), 1) << i;
  }
  EXPECT_EQ(DeliveryLines().size(), static_cast<size_t>(kMessages));
  EXPECT_TRUE(io.stopped()) << "no delivery is left waiting";
}

TEST_F(BusTest, TheDeliveryLineWaitsForTheLastSubscriber) {
  auto first = bus->Subscribe("first", AllMessages());
  auto second = bus->Subscribe("second", AllMessages());
  PublishPing(7);
  auto a = RunFor(io, Next(first.rx()));
  Drain(io);
  ASSERT_TRUE(a && *a);
  EXPECT_THAT(DeliveryLines(), IsEmpty());
  auto b = RunFor(io, Next(second.rx()));
  Drain(io);
  ASSERT_TRUE(b && *b);
  EXPECT_THAT(DeliveryLines(), ElementsAreArray({"2/2 consumers got: Ping({n: 7})\n"}));
}

TEST_F(BusTest, ClosingTheBusRefusesWhatIsQueued) {
  auto stalled = bus->Subscribe("stalled", AllMessages());
  auto live = bus->Subscribe("live", AllMessages());
  auto got = StartCollect(live, 3);
  for (int i = 0; i < 3; ++i) PublishPing(i);
  Drain(io);
  EXPECT_THAT(*got, ElementsAreArray(Range(3)));
  EXPECT_THAT(DeliveryLines(), IsEmpty());
  bus->Close();
  Drain(io);
  EXPECT_THAT(DeliveryLines(),
              ElementsAreArray({"1/2 consumers got: Ping({n: 0})\n", "1/2 consumers got: Ping({n: 1})\n",
                                "1/2 consumers got: Ping({n: 2})\n"}));
  EXPECT_TRUE(io.stopped()) << "no delivery is left waiting";
}

TEST_F(BusTest, ASubscriptionUnsubscribesOnceWhenItGoesAway) {
  {
    auto sub = bus->Subscribe("scoped", AllMessages());
    auto moved = std::move(sub);
    Subscription assigned = bus->Subscribe("replaced", AllMessages());
    assigned = std::move(moved);  // "replaced" goes here
    EXPECT_EQ(Count("Unsubscribe: replaced"), 1);
    EXPECT_EQ(Count("Unsubscribe: scoped"), 0) << "a moved-from subscription does not unsubscribe";
  }
  EXPECT_EQ(Count("Unsubscribe: scoped"), 1);
  {
    auto sub = bus->Subscribe("explicit", AllMessages());
    sub.Unsubscribe();
    sub.Unsubscribe();
  }
  EXPECT_EQ(Count("Unsubscribe: explicit"), 1);
  PublishPing(1);
  Drain(io);
  EXPECT_THAT(DeliveryLines(), ElementsAreArray({"0/0 consumers got: Ping({n: 1})\n"}));
}

Task<void> ThrowingLoop(Subscription sub) {
  auto rx = sub.rx();
  while (auto m = co_await rx.Receive()) throw std::runtime_error("boom");
}

TEST_F(BusTest, ALoopThatThrowsStillUnsubscribes) {
  auto sub = bus->Subscribe("thrower", AllMessages());
  auto other = bus->Subscribe("other", AllMessages());
  xctx::Go(io.get_executor(), "thrower", ThrowingLoop(std::move(sub)), log);
  auto got = StartCollect(other, 2);
  PublishPing(1);
  Drain(io);
  EXPECT_THAT(log->Lines(), Contains("thrower task failed: boom"));
  EXPECT_THAT(log->Lines(), Contains("Unsubscribe: thrower"));
  PublishPing(2);
  Drain(io);
  EXPECT_THAT(DeliveryLines(),
              ElementsAreArray({"2/2 consumers got: Ping({n: 1})\n", "1/1 consumers got: Ping({n: 2})\n"}));
  EXPECT_THAT(*got, ElementsAreArray({1, 2}));
}

}  // namespace
}  // namespace tarvelo::msgbus
