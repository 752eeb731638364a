#pragma once

// The in-process publish/subscribe bus.
//
// Publish never waits: each message gets a delivery task that hands it to every matching
// subscriber in turn and waits for each to take it (no buffering, no dropping). A subscriber
// must keep receiving until it unsubscribes. Two messages published back to back may arrive
// in either order. Filters run inside Publish and must be quick. Loop thread only.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "commons/async.h"
#include "commons/msgbus/message.h"
#include "commons/xchan/safe.h"
#include "commons/xlog/logger.h"

namespace tarvelo::msgbus {

using Filter = std::function<bool(const Message&)>;
using Unsubscribe = std::function<void()>;

struct Subscription {
  xchan::Receiver<Message> rx;
  // Removes the subscription and closes its channel; call it once, when the loop ends.
  Unsubscribe unsubscribe;
};

class Bus {
 public:
  virtual ~Bus() = default;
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
