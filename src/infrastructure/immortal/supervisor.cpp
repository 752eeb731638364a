#include "infrastructure/immortal/supervisor.h"

#include "commons/xgraceful/wrap_context.h"

namespace tarvelo::immortal {

Task<Err> Main(std::shared_ptr<xlog::Logger> log, Body body, std::chrono::steady_clock::duration restart_pause) {
  auto root = xctx::Context::Background(co_await asio::this_coro::executor);
  auto ctx = xgraceful::WrapContext(root);
  for (;;) {
    Err err = co_await body(ctx);
    if (!err) {
      root->Cancel();
      co_return nullptr;
    }
    log->Log(err->Text());
    if (!co_await xctx::SleepFor(ctx, restart_pause)) {
      root->Cancel();
      co_return ctx->Error();
    }
  }
}

}  // namespace tarvelo::immortal
