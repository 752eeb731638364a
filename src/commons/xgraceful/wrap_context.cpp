#include "commons/xgraceful/wrap_context.h"

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "commons/xchan/select.h"

namespace tarvelo::xgraceful {
namespace {

Task<void> WatchSignals(std::shared_ptr<asio::signal_set> signals, xctx::Ctx parent, xctx::Ctx child) {
  auto [order, signal_ec, signal_number, parent_ec] =
      co_await xchan::Select(signals->async_wait(asio::deferred), parent->AsyncWait(asio::deferred));
  (void)order;
  (void)signal_number;
  (void)parent_ec;
  child->Cancel();
  if (!signal_ec) co_await parent->Wait();
}

}  // namespace

xctx::Ctx WrapContext(const xctx::Ctx& parent) {
  auto child = parent->Child();
  // Registered before returning, so that a signal arriving at any later moment is ours.
  auto signals = std::make_shared<asio::signal_set>(parent->executor(), SIGINT, SIGTERM);
  asio::co_spawn(parent->executor(), WatchSignals(signals, parent, child), asio::detached);
  return child;
}

}  // namespace tarvelo::xgraceful
