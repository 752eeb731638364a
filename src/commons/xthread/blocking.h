#pragma once

// Runs a blocking call (file copying, unpacking) off the loop and resumes the caller on the
// loop with its result. The calls of one io_context share one worker thread, which is joined
// before the io_context goes away. The call itself cannot be cancelled; it runs to its end.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "commons/async.h"
#include "commons/xchan/event.h"

namespace tarvelo::xthread {

class BlockingService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingService(asio::execution_context& ctx) : service(ctx), pool_(1) {}
  asio::thread_pool& pool() { return pool_; }

 private:
  void shutdown() override { pool_.join(); }
  asio::thread_pool pool_;
};

template <class F, class R = std::invoke_result_t<F>>
Task<R> RunBlocking(F call) {
  auto loop = co_await asio::this_coro::executor;
  struct State {
    explicit State(asio::any_io_executor ex) : done(ex) {}
    std::optional<R> result;
    std::exception_ptr error;
    xchan::Event done;
  };
  auto state = std::make_shared<State>(loop);
  auto& service = asio::use_service<BlockingService>(asio::query(loop, asio::execution::context));
  asio::post(service.pool(), [state, loop, call = std::move(call)]() mutable {
    try {
      state->result.emplace(call());
    } catch (...) {
      state->error = std::current_exception();
    }
    asio::post(loop, [state] { state->done.Set(); });
  });
  co_await state->done.AsyncWait(asio::as_tuple(asio::use_awaitable));
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->result);
}

}  // namespace tarvelo::xthread
