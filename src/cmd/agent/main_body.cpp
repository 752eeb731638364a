#include "cmd/agent/main_body.h"

#include "commons/msgbus/bus.h"

namespace tarvelo::cmd {

Task<Err> RunMainBody(MainBodyInputs inputs, xctx::Ctx ctx) {
  // Each run has a bus of its own; the components that live on it arrive with later work.
  auto bus = msgbus::NewBus(ctx->executor(), inputs.log);
  inputs.startup_step->Log("Start agent UI...");
  co_await ctx->Wait();
  co_return ctx->Error();
}

}  // namespace tarvelo::cmd
