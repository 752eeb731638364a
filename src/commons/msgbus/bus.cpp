#include "commons/msgbus/bus.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace tarvelo::msgbus {
namespace {

using SafeMsg = xchan::Safe<Message>;

Task<void> Deliver(std::vector<std::shared_ptr<SafeMsg>> targets, Message message, std::shared_ptr<xlog::Logger> log) {
  int delivered = 0;
  for (auto& target : targets) {
    if (co_await target->Send(message)) ++delivered;
  }
  log->Log(fmt::format("{}/{} consumers got: {}({})\n", delivered, targets.size(), message.TypeName(), message.Text()));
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
    subs_->emplace(safe.get(), Entry{safe, std::move(filter)});
    std::weak_ptr<NativeBus> weak_bus = weak_from_this();
    return {xchan::Receiver<Message>(safe), [weak_bus, safe, log = log_, name] {
              if (auto bus = weak_bus.lock(); bus && bus->subs_) bus->subs_->erase(safe.get());
              safe->Close();
              log->Log("Unsubscribe: " + name);
            }};
  }

  void Publish(Message message) override {
    std::vector<std::shared_ptr<SafeMsg>> targets;
    if (subs_) {
      for (auto& [key, entry] : *subs_) {
        if (entry.filter(message)) targets.push_back(entry.safe);
      }
    }
    asio::co_spawn(ex_, Deliver(std::move(targets), std::move(message), log_), [log = log_](std::exception_ptr ex) {
      if (!ex) return;
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        log->Log(std::string("bus delivery failed: ") + e.what());
      }
    });
  }

  void Close() override {
    if (!subs_) return;
    auto subs = std::move(*subs_);
    subs_.reset();
    for (auto& [key, entry] : subs) entry.safe->Close();
  }

 private:
  struct Entry {
    std::shared_ptr<SafeMsg> safe;
    Filter filter;
  };

  asio::any_io_executor ex_;
  std::shared_ptr<xlog::Logger> log_;
  // Absent once the bus is closed.
  std::optional<std::unordered_map<const SafeMsg*, Entry>> subs_{std::in_place};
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
