#pragma once

#include <memory>

#include "commons/async.h"

namespace tarvelo::xchan {

// A one-shot signal that any number of tasks can wait for. Once set it stays set.
// A copy refers to the same signal. Loop thread only.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}

  // Sets the signal and wakes every waiter; later calls do nothing.
  void Set() {
    if (impl_->set) return;
    impl_->set = true;
    impl_->timer.cancel();
  }
  bool IsSet() const { return impl_->set; }

  // Completes with no error once the signal is set (at once if it already is), or with
  // operation_aborted when the wait itself is cancelled first.
  template <class Token>
  auto AsyncWait(Token&& token) const {
    return asio::async_compose<Token, void(error_code)>(WaitOp{impl_}, token, impl_->timer);
  }

 private:
  struct Impl {
    explicit Impl(asio::any_io_executor ex) : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool set = false;
  };

  struct WaitOp {
    std::shared_ptr<Impl> impl;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!started) {
        started = true;
        if (impl->set) {
          asio::post(impl->timer.get_executor(), std::move(self));
          return;
        }
        self.reset_cancellation_state(asio::enable_total_cancellation());
        impl->timer.async_wait(std::move(self));
        return;
      }
      if (impl->set)
        ec = {};
      else if (!ec)
        ec = asio::error::operation_aborted;
      self.complete(ec);
    }
  };

  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvelo::xchan
