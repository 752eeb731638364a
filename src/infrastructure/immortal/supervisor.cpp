#include "infrastructure/immortal/supervisor.h"

#include "commons/xgraceful/wrap_context.h"

namespace tarvelo::immortal {

Task<Err> Main(std::shared_ptr<xlog::Logger> log, Body body, std::chrono::steady_clock::duration restart_pause) {
  auto root = xctx::Context::Background(co_await asio::this_coro::executor);
  auto ctx = xgraceful::WrapContext(root);
  for (;;) {
    auto run = body(ctx);
    Err err = co_await std::move(run);
    if (!err) {
      root->Cancel();
      co_return nullptr;
    }
    log->Log(err->Text());
    auto pause = xctx::SleepFor(ctx, restart_pause);
    if (!co_await std::move(pause)) {
      root->Cancel();
      co_return ctx->Error();
    }
  }
}

}  // namespace tarvelo::immortal
