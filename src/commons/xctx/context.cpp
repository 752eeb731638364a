#include "commons/xctx/context.h"

#include <algorithm>

#include "commons/xchan/select.h"

namespace tarvelo::xctx {

const Err& Canceled() {
  static const Err err = xerror::New("context canceled");
  return err;
}

Ctx Context::Background(asio::any_io_executor ex) { return std::make_shared<Context>(std::move(ex)); }

Ctx Context::Child() {
  auto child = std::make_shared<Context>(ex_);
  if (IsDone()) {
    child->Cancel();
    return child;
  }
  // Children that are gone leave expired entries; sweep them once the list has doubled so a
  // context that spawns short-lived children for months stays small.
  if (children_.size() >= prune_at_) {
    std::erase_if(children_, [](const auto& w) { return w.expired(); });
    prune_at_ = std::max<size_t>(16, children_.size() * 2);
  }
  children_.push_back(child);
  return child;
}

void Context::Cancel() {
  if (IsDone()) return;
  done_.Set();
  auto children = std::move(children_);
  children_.clear();
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->Cancel();
  }
}

Task<void> Context::Wait() const { co_await AsyncWait(asio::as_tuple(asio::use_awaitable)); }

Task<bool> SleepFor(Ctx ctx, std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(ctx->executor(), duration);
  auto timer_wait = timer.async_wait(asio::deferred);
  auto done_wait = ctx->AsyncWait(asio::deferred);
  auto [order, timer_ec, done_ec] = co_await xchan::Select(std::move(timer_wait), std::move(done_wait));
  (void)order;
  (void)done_ec;
  co_return !timer_ec && !ctx->IsDone();
}

}  // namespace tarvelo::xctx
