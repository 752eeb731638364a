#pragma once

// Cancellation context: a tree of cancellation signals. Cancelling a context cancels all its
// children; a child made from a cancelled parent starts cancelled. Every task takes the
// context that bounds it and stops when it is done. Loop thread only.

#include <chrono>
#include <memory>
#include <vector>

#include "commons/async.h"
#include "commons/xchan/event.h"
#include "commons/xerror/error.h"

namespace tarvelo::xctx {

class Context;
using Ctx = std::shared_ptr<Context>;

// The error of a cancelled context: "context canceled".
const Err& Canceled();

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root context; it ends only when cancelled.
  static Ctx Background(asio::any_io_executor ex);

  // A child that is cancelled with this context or on its own.
  Ctx Child();

  void Cancel();
  bool IsDone() const { return done_.IsSet(); }
  // Null while running, Canceled() once done.
  Err Error() const { return IsDone() ? Canceled() : nullptr; }

  // Completes with no error once the context is done (at once if it already is), or with
  // operation_aborted when the wait itself is cancelled.
  template <class Token>
  auto AsyncWait(Token&& token) const {
    return done_.AsyncWait(std::forward<Token>(token));
  }
  Task<void> Wait() const;

  const xchan::Event& Done() const { return done_; }
  // How many children this context still tracks, those already gone included (until swept).
  size_t TrackedChildren() const { return children_.size(); }
  const asio::any_io_executor& executor() const { return ex_; }

  explicit Context(asio::any_io_executor ex) : ex_(ex), done_(std::move(ex)) {}

 private:
  asio::any_io_executor ex_;
  xchan::Event done_;
  std::vector<std::weak_ptr<Context>> children_;
  size_t prune_at_ = 16;
};

// Sleeps for the duration; returns false when the context ended the sleep first.
Task<bool> SleepFor(Ctx ctx, std::chrono::steady_clock::duration duration);

}  // namespace tarvelo::xctx
