#pragma once

#include "commons/xctx/context.h"

namespace tarvelo::xgraceful {

// A child of parent that is also cancelled by the first SIGINT or SIGTERM. The signals stay
// registered until parent is cancelled, so later SIGINT or SIGTERM during shutdown are taken
// by the agent and do not end the process abruptly.
xctx::Ctx WrapContext(const xctx::Ctx& parent);

}  // namespace tarvelo::xgraceful
