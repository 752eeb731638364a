#pragma once

#include <memory>
#include <vector>

#include "commons/msgbus/bus.h"
#include "commons/xctx/spawn.h"

namespace tarvelo::testing {

// Subscribes to every message on a bus and keeps them in order of arrival, receiving until the
// recorder goes away or the bus closes.
class EventRecorder {
 public:
  EventRecorder(asio::io_context& io, msgbus::Bus& bus)
      : seen_(std::make_shared<std::vector<msgbus::Message>>()), sub_(bus.Subscribe("test", msgbus::AllMessages())) {
    xctx::Go(io.get_executor(), "event recorder", Record(sub_.rx(), seen_));
  }

  const std::vector<msgbus::Message>& seen() const { return *seen_; }

  // The records of type E seen so far, in order of arrival.
  template <class E>
  std::vector<const E*> Seen() const {
    std::vector<const E*> out;
    for (const auto& m : *seen_) {
      if (auto* e = m.As<E>()) out.push_back(e);
    }
    return out;
  }

 private:
  static Task<void> Record(xchan::Receiver<msgbus::Message> rx, std::shared_ptr<std::vector<msgbus::Message>> out) {
    while (auto m = co_await rx.Receive()) out->push_back(*m);
  }

  std::shared_ptr<std::vector<msgbus::Message>> seen_;
  msgbus::Subscription sub_;
};

}  // namespace tarvelo::testing
