#pragma once

#include "commons/xctx/context.h"

namespace tarvelo::xgraceful {

// A child of parent that is also cancelled by the first SIGINT or SIGTERM. From the first call
// on, SIGINT and SIGTERM stay with the process until it exits: later ones, during shutdown and
// teardown, are taken and dropped instead of ending the process abruptly.
xctx::Ctx WrapContext(const xctx::Ctx& parent);

}  // namespace tarvelo::xgraceful
