#pragma once

// The in-process publish/subscribe bus.
//
// Publish never waits. Each subscriber has a queue of its own, filled at publish time, and one
// task that hands the queued messages over one at a time and waits for each to be taken (no
// dropping). So a subscriber receives messages in the order in which they were published, and a
// subscriber that stops receiving holds up only itself. The delivery line of a message is
// logged once every matching subscriber has taken or refused it; a subscriber that unsubscribes
// (or a bus that closes) refuses what is still queued for it. Filters run inside Publish, must
// be quick and must not call the bus. Loop thread only.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "commons/async.h"
#include "commons/msgbus/message.h"
#include "commons/xchan/safe.h"
#include "commons/xlog/logger.h"

namespace tarvelo::msgbus {

using Filter = std::function<bool(const Message&)>;
// Removes a subscription, closes its channel and logs.
using Unsubscribe = std::function<void()>;

// One subscriber's place on the bus: the receive end of its channel. It unsubscribes when it
// goes away, however the loop that holds it ends (an exception included), or at the first
// Unsubscribe call; later calls and the destructor then do nothing. Move-only.
class [[nodiscard]] Subscription {
 public:
  Subscription(xchan::Receiver<Message> rx, msgbus::Unsubscribe unsubscribe)
      : rx_(std::move(rx)), unsubscribe_(std::move(unsubscribe)) {}
  Subscription(Subscription&& other) noexcept
      : rx_(std::move(other.rx_)), unsubscribe_(std::exchange(other.unsubscribe_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Unsubscribe();
      rx_ = std::move(other.rx_);
      unsubscribe_ = std::exchange(other.unsubscribe_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Unsubscribe(); }

  // The receive end; it reports the end once the subscription is gone or the bus is closed.
  const xchan::Receiver<Message>& rx() const { return rx_; }

  void Unsubscribe() {
    if (auto unsubscribe = std::exchange(unsubscribe_, nullptr)) unsubscribe();
  }

 private:
  xchan::Receiver<Message> rx_;
  msgbus::Unsubscribe unsubscribe_;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // name appears in the log lines only.
  virtual Subscription Subscribe(std::string name, Filter filter) = 0;
  virtual void Publish(Message message) = 0;
  // Closes every subscription; later subscriptions start at their end, later messages reach
  // nobody.
  virtual void Close() = 0;
};

std::shared_ptr<Bus> NewBus(asio::any_io_executor ex, std::shared_ptr<xlog::Logger> log);

// Passes every message.
Filter AllMessages();

// Passes a message whose exact type is one of the listed types.
Filter TypeFilter(std::vector<std::type_index> types);
template <class... T>
Filter TypeFilter() {
  return TypeFilter(std::vector<std::type_index>{typeid(T)...});
}

}  // namespace tarvelo::msgbus
