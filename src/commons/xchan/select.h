#pragma once

// Select: wait for the first of several asynchronous operations.
//
// The others are cancelled, and the result of every operation is reported, in the order given,
// after an array that says in which order they completed. An operation that completed in the
// same turn as the winner reports its own result: a received value is never lost and a send
// that was delivered reports success. Each operation must support per-operation cancellation.
//
//   auto [order, recv_ec, msg, done_ec] =
//       co_await Select(rx.AsyncReceive(asio::deferred), ctx->AsyncWait(asio::deferred));

#include <boost/asio/experimental/parallel_group.hpp>
#include <utility>

#include "commons/async.h"

namespace tarvelo::xchan {

template <class... Ops>
auto Select(Ops&&... ops) {
  return asio::experimental::make_parallel_group(std::forward<Ops>(ops)...)
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace tarvelo::xchan
