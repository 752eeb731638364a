#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "infrastructure/agent/updater.h"
#include "infrastructure/immortal/instance_lock.h"
#include "infrastructure/immortal/supervisor.h"

namespace tarvelo::cmd {

// Delays of start-up; the defaults are the agent's, tests pass short ones.
struct StartupTiming {
  immortal::LockTiming lock;
  std::chrono::steady_clock::duration restart_pause = immortal::kRestartPause;
  // Applied to the updater's production options: tests shorten its pauses and trust their
  // store's own authority.
  std::function<void(agent::UpdaterOptions&)> adjust_updater;
};

// The whole life of the agent process; returns its exit status.
int RunAgent(std::vector<std::string> argv, StartupTiming timing = {});

}  // namespace tarvelo::cmd
