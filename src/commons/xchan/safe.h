#pragma once

// Safe: an unbuffered rendezvous channel that either side may close at any moment.
//
// A send completes only when a receiver has taken the value, and reports whether it was
// taken; closing releases every blocked sender (false) and every blocked receiver (end).
// Nothing is ever sent on a closed channel. Loop thread only.

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "commons/async.h"
#include "commons/xchan/event.h"

namespace tarvelo::xchan {

template <class T>
class Safe {
  using Channel = asio::experimental::channel<void(error_code, T)>;

 public:
  explicit Safe(asio::any_io_executor ex) : ch_(ex, 0), closed_(ex) {}
  Safe(const Safe&) = delete;
  Safe& operator=(const Safe&) = delete;

  static std::shared_ptr<Safe> Make(asio::any_io_executor ex) { return std::make_shared<Safe>(std::move(ex)); }

  // Completes with no error when a receiver took the value; with an error when the channel
  // was closed before or while waiting, or when this send was cancelled before delivery.
  template <class Token>
  auto AsyncSend(T value, Token&& token) {
    return ch_.async_send(error_code{}, std::move(value), std::forward<Token>(token));
  }

  // True when a receiver took the value, false when the channel is or becomes closed.
  Task<bool> Send(T value) {
    if (closed_.IsSet()) co_return false;
    auto [ec] = co_await AsyncSend(std::move(value), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Completes with a value, or with an error once the channel is closed (the end) or when this
  // receive was cancelled.
  template <class Token>
  auto AsyncReceive(Token&& token) {
    return ch_.async_receive(std::forward<Token>(token));
  }

  // The next value, or nothing at the end.
  Task<std::optional<T>> Receive() {
    auto [ec, value] = co_await AsyncReceive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

  // True for the call that closed the channel, false for every later call.
  bool Close() {
    if (closed_.IsSet()) return false;
    closed_.Set();
    // Cancel before closing: close() alone would leave a blocked sender waiting, and a cancel
    // after close() would complete that send as if it had been delivered.
    ch_.cancel();
    ch_.close();
    return true;
  }

  bool IsClosed() const { return closed_.IsSet(); }
  // A signal that is set when the channel is closed.
  const Event& Closed() const { return closed_; }

 private:
  Channel ch_;
  Event closed_;
};

// The receiving end of a Safe: what a subscriber holds. Closing it from this side has the same
// effect as closing the Safe.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Safe<T>> safe) : safe_(std::move(safe)) {}

  template <class Token>
  auto AsyncReceive(Token&& token) const {
    return safe_->AsyncReceive(std::forward<Token>(token));
  }
  Task<std::optional<T>> Receive() const { return safe_->Receive(); }
  bool IsClosed() const { return safe_->IsClosed(); }
  const Event& Closed() const { return safe_->Closed(); }
  bool Close() const { return safe_->Close(); }

 private:
  std::shared_ptr<Safe<T>> safe_;
};

}  // namespace tarvelo::xchan
