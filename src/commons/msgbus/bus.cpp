#include "commons/msgbus/bus.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "commons/xctx/spawn.h"

namespace tarvelo::msgbus {
namespace {

using SafeMsg = xchan::Safe<Message>;

void LogDelivery(xlog::Logger& log, size_t delivered, size_t collected, const Message& message) {
  log.Log(fmt::format("{}/{} consumers got: {}({})\n", delivered, collected, message.TypeName(), message.Text()));
}

// One published message on its way to the subscribers its filters collected. The last of them
// to take or refuse it writes the delivery line.
class Delivery {
 public:
  Delivery(Message message, size_t collected, std::shared_ptr<xlog::Logger> log)
      : message_(std::move(message)), collected_(collected), pending_(collected), log_(std::move(log)) {}

  const Message& message() const { return message_; }

  void Settle(bool taken) {
    if (taken) ++delivered_;
    if (--pending_ == 0) LogDelivery(*log_, delivered_, collected_, message_);
  }

 private:
  Message message_;
  size_t collected_;
  size_t pending_;
  size_t delivered_ = 0;
  std::shared_ptr<xlog::Logger> log_;
};

// One subscription: its channel, its filter and the messages not yet handed over, oldest first.
struct Subscriber {
  Subscriber(std::string n, std::shared_ptr<SafeMsg> s, Filter f)
      : name(std::move(n)), safe(std::move(s)), filter(std::move(f)) {}

  std::string name;
  std::shared_ptr<SafeMsg> safe;
  Filter filter;
  std::deque<std::shared_ptr<Delivery>> queue;
  // A drain task is running; it runs whenever the queue is not empty.
  bool draining = false;
};

// Hands the queued messages to the subscriber one at a time, each only after the one before was
// taken or refused, so they arrive in publish order. Once the channel is closed every Send
// returns false at once, so the rest of the queue is refused without waiting.
Task<void> Drain(std::shared_ptr<Subscriber> sub) {
  xctx::Defer stopped([&sub] { sub->draining = false; });
  while (!sub->queue.empty()) {
    auto delivery = sub->queue.front();
    Message message = delivery->message();
    const bool taken = co_await sub->safe->Send(std::move(message));
    sub->queue.pop_front();
    delivery->Settle(taken);
  }
}

class NativeBus final : public Bus, public std::enable_shared_from_this<NativeBus> {
 public:
  NativeBus(asio::any_io_executor ex, std::shared_ptr<xlog::Logger> log) : ex_(std::move(ex)), log_(std::move(log)) {}

  Subscription Subscribe(std::string name, Filter filter) override {
    log_->Log("Subscribe: " + name);
    auto safe = SafeMsg::Make(ex_);
    if (!subs_) {
      safe->Close();
      return {xchan::Receiver<Message>(safe), [log = log_, name] { log->Log("Unsubscribe: " + name); }};
    }
    auto sub = std::make_shared<Subscriber>(name, safe, std::move(filter));
    subs_->emplace(sub.get(), sub);
    std::weak_ptr<NativeBus> weak_bus = weak_from_this();
    return {xchan::Receiver<Message>(safe), [weak_bus, sub, log = log_, name] {
              if (auto bus = weak_bus.lock(); bus && bus->subs_) bus->subs_->erase(sub.get());
              // A drain task waiting on this channel returns false and refuses the rest.
              sub->safe->Close();
              log->Log("Unsubscribe: " + name);
            }};
  }

  void Publish(Message message) override {
    std::vector<std::shared_ptr<Subscriber>> targets;
    if (subs_) {
      for (auto& [key, sub] : *subs_) {
        if (sub->filter(message)) targets.push_back(sub);
      }
    }
    if (targets.empty()) {
      LogDelivery(*log_, 0, 0, message);
      return;
    }
    auto delivery = std::make_shared<Delivery>(std::move(message), targets.size(), log_);
    for (auto& sub : targets) {
      sub->queue.push_back(delivery);
      if (sub->draining) continue;
      sub->draining = true;
      xctx::Go(ex_, "bus delivery to " + sub->name, Drain(sub), log_);
    }
  }

  void Close() override {
    if (!subs_) return;
    auto subs = std::move(*subs_);
    subs_.reset();
    for (auto& [key, sub] : subs) sub->safe->Close();
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<xlog::Logger> log_;
  // Absent once the bus is closed.
  std::optional<std::unordered_map<const Subscriber*, std::shared_ptr<Subscriber>>> subs_{std::in_place};
};

}  // namespace

std::shared_ptr<Bus> NewBus(asio::any_io_executor ex, std::shared_ptr<xlog::Logger> log) {
  return std::make_shared<NativeBus>(std::move(ex), std::move(log));
}

Filter AllMessages() {
  return [](const Message&) { return true; };
}

Filter TypeFilter(std::vector<std::type_index> types) {
  return [types = std::move(types)](const Message& m) {
    return m && std::find(types.begin(), types.end(), m.Type()) != types.end();
  };
}

}  // namespace tarvelo::msgbus
