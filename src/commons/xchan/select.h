#pragma once

// Select: wait for the first of several asynchronous operations.
//
// The others are cancelled, and the result of every operation is reported, in the order given,
// after an array that says in which order they completed. An operation that completed in the
// same turn as the winner reports its own result: a received value is never lost and a send
// that was delivered reports success. Each operation must support per-operation cancellation.
//
//   auto receive = rx.AsyncReceive(asio::deferred);  // named first: no temporaries in co_await
//   auto done = ctx->AsyncWait(asio::deferred);
//   auto [order, recv_ec, msg, done_ec] = co_await Select(std::move(receive), std::move(done));

#include <boost/asio/experimental/parallel_group.hpp>
#include <optional>
#include <utility>

#include "commons/async.h"
#include "commons/xchan/event.h"
#include "commons/xchan/safe.h"

namespace tarvelo::xchan {

template <class... Ops>
auto Select(Ops&&... ops) {
  return asio::experimental::make_parallel_group(std::forward<Ops>(ops)...)
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// The next value from rx, or nothing once rx has ended or stop is set. A value that arrives in
// the same turn as stop is returned, not lost; the caller tells the two ends apart by asking rx
// and stop afterwards. The operations are named before the co_await: GCC 12 mishandles
// temporaries with destructors inside a co_await expression.
template <class T>
Task<std::optional<T>> ReceiveUntil(Receiver<T> rx, Event stop) {
  auto receive = rx.AsyncReceive(asio::deferred);
  auto stopped = stop.AsyncWait(asio::deferred);
  auto [order, recv_ec, value, stop_ec] = co_await Select(std::move(receive), std::move(stopped));
  (void)order;
  (void)stop_ec;
  if (recv_ec) co_return std::nullopt;
  co_return std::optional<T>(std::move(value));
}

}  // namespace tarvelo::xchan
