#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "infrastructure/immortal/instance_lock.h"
#include "infrastructure/immortal/supervisor.h"

namespace tarvelo::cmd {

// Delays of start-up; the defaults are the agent's, tests pass short ones.
struct StartupTiming {
  immortal::LockTiming lock;
  std::chrono::steady_clock::duration restart_pause = immortal::kRestartPause;
};

// The whole life of the agent process; returns its exit status.
int RunAgent(std::vector<std::string> argv, StartupTiming timing = {});

}  // namespace tarvelo::cmd
