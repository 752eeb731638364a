#pragma once

// A group of tasks bound to one context. The group has a context of its own, a child of the
// parent: it is cancelled when the parent is, when any task returns an error or throws, or by
// Cancel(). Wait() waits until every task has returned and gives the first error.
// Loop thread only.

#include <functional>
#include <memory>

#include "commons/async.h"
#include "commons/xctx/context.h"
#include "commons/xerror/error.h"

namespace tarvelo::xctx {

class TaskGroup {
 public:
  explicit TaskGroup(const Ctx& parent);

  // The group's context, cancelled when the group is.
  const Ctx& Context() const { return state_->ctx; }

  // Starts a task in the group.
  void Go(Task<Err> task);

  void Cancel() { state_->ctx->Cancel(); }

  // Waits for every task started so far (and any started while waiting); the first error, or
  // null when every task succeeded.
  Task<Err> Wait();

 private:
  struct State {
    Ctx ctx;
    int running = 0;
    Err first_error;
    std::shared_ptr<xchan::Event> idle;
  };
  static Task<void> Run(std::shared_ptr<State> state, Task<Err> task);

  std::shared_ptr<State> state_;
};

}  // namespace tarvelo::xctx
