#include "commons/xctx/task_group.h"

#include <exception>
#include <stdexcept>

namespace tarvelo::xctx {
namespace {

Err FromException(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return xerror::New(std::string("task failed: ") + e.what());
  } catch (...) {
    return xerror::New("task failed: unknown exception");
  }
}

}  // namespace

TaskGroup::TaskGroup(const Ctx& parent) : state_(std::make_shared<State>()) { state_->ctx = parent->Child(); }

void TaskGroup::Go(Task<Err> task) {
  auto state = state_;
  if (state->running++ == 0) state->idle = std::make_shared<xchan::Event>(state->ctx->executor());
  asio::co_spawn(state->ctx->executor(), std::move(task), [state](std::exception_ptr ex, Err err) {
    if (ex) err = FromException(ex);
    if (err) {
      if (!state->first_error) state->first_error = err;
      state->ctx->Cancel();
    }
    if (--state->running == 0) state->idle->Set();
  });
}

Task<Err> TaskGroup::Wait() {
  auto state = state_;
  while (state->running > 0) {
    auto idle = state->idle;
    co_await idle->AsyncWait(asio::as_tuple(asio::use_awaitable));
  }
  co_return state->first_error;
}

}  // namespace tarvelo::xctx
