#include "commons/xgraceful/wrap_context.h"

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"

namespace tarvelo::xgraceful {
namespace {

// Asio restores the default action of a signal when its last registration goes. This one, on
// a context of its own that is never run nor destroyed, never goes: SIGINT and SIGTERM stay
// with the agent through the loop's teardown, static destructors and the exit itself, and
// any that nobody waits for are dropped.
void KeepSignalsCaught() {
  struct Keeper {
    asio::io_context io;
    asio::signal_set signals{io, SIGINT, SIGTERM};
  };
  static Keeper* const keeper = new Keeper;
  (void)keeper;
}

Task<void> WatchSignals(std::shared_ptr<asio::signal_set> signals, xctx::Ctx parent, xctx::Ctx child) {
  auto signal_wait = signals->async_wait(asio::deferred);
  auto parent_wait = parent->AsyncWait(asio::deferred);
  auto [order, signal_ec, signal_number, parent_ec] =
      co_await xchan::Select(std::move(signal_wait), std::move(parent_wait));
  (void)order;
  (void)signal_number;
  (void)parent_ec;
  child->Cancel();
  if (!signal_ec) co_await parent->Wait();
}

}  // namespace

xctx::Ctx WrapContext(const xctx::Ctx& parent) {
  KeepSignalsCaught();
  auto child = parent->Child();
  // Registered before returning, so that a signal arriving at any later moment is ours.
  auto signals = std::make_shared<asio::signal_set>(parent->executor(), SIGINT, SIGTERM);
  xctx::Go(parent->executor(), "signal watch", WatchSignals(signals, parent, child));
  return child;
}

}  // namespace tarvelo::xgraceful
