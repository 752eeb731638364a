#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "commons/async.h"
#include "commons/xctx/context.h"
#include "commons/xlog/logger.h"

namespace tarvelo::immortal {

using Body = std::function<Task<Err>(xctx::Ctx)>;

inline constexpr std::chrono::seconds kRestartPause{10};

// Runs body until it succeeds, pausing restart_pause after every failed run (whose error is
// logged). SIGINT or SIGTERM cancels the running body or ends the pause; then Main returns
// "context canceled". Only one run exists at a time.
Task<Err> Main(std::shared_ptr<xlog::Logger> log, Body body,
               std::chrono::steady_clock::duration restart_pause = kRestartPause);

}  // namespace tarvelo::immortal
