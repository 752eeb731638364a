#pragma once

#include <memory>
#include <vector>

#include "commons/msgbus/bus.h"

namespace tarvelo::testing {

// Subscribes to every message on a bus and keeps them, receiving for as long as the bus lives.
class EventRecorder {
 public:
  EventRecorder(asio::io_context& io, msgbus::Bus& bus) : seen_(std::make_shared<std::vector<msgbus::Message>>()) {
    auto sub = bus.Subscribe("test", msgbus::AllMessages());
    asio::co_spawn(
        io,
        [](xchan::Receiver<msgbus::Message> rx, std::shared_ptr<std::vector<msgbus::Message>> out) -> Task<void> {
          while (auto m = co_await rx.Receive()) out->push_back(*m);
        }(sub.rx, seen_),
        asio::detached);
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
  std::shared_ptr<std::vector<msgbus::Message>> seen_;
};

}  // namespace tarvelo::testing
