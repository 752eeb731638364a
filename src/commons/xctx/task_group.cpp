#include "commons/xctx/task_group.h"

#include <exception>
#include <stdexcept>

#include "commons/xctx/spawn.h"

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

// The body of one task of the group: an exception is the task's error, so it cancels the group
// like any other failure instead of escaping.
Task<void> TaskGroup::Run(std::shared_ptr<State> state, Task<Err> task) {
  Err err;
  try {
    err = co_await std::move(task);
  } catch (...) {
    err = FromException(std::current_exception());
  }
  if (err) {
    if (!state->first_error) state->first_error = err;
    state->ctx->Cancel();
  }
  if (--state->running == 0) state->idle->Set();
}

TaskGroup::TaskGroup(const Ctx& parent) : state_(std::make_shared<State>()) { state_->ctx = parent->Child(); }

void TaskGroup::Go(Task<Err> task) {
  auto state = state_;
  if (state->running++ == 0) state->idle = std::make_shared<xchan::Event>(state->ctx->executor());
  xctx::Go(state->ctx->executor(), "group task", Run(state, std::move(task)));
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
