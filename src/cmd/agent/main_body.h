#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commons/xctx/context.h"
#include "domain/build_info.h"
#include "domain/in_mem_log.h"
#include "domain/progress.h"
#include "domain/settings.h"
#include "domain/ui/session.h"
#include "infrastructure/agent/updater.h"

namespace tarvelo::cmd {

// What every run of the main body gets; prepared once by start-up and the same for every run.
struct MainBodyInputs {
  std::shared_ptr<domain::InMemLog> log;
  domain::Settings settings;
  std::shared_ptr<domain::ProgressIndicator> progress;
  domain::ProgressStep* startup_step = nullptr;  // owned by progress
  std::shared_ptr<agent::Updater> updater;       // one per process, kept across runs
  ui::InstanceInfo instance;                     // what the UI coordinator tells the UI application
  std::vector<std::string> args;                 // the agent's arguments 1 to n
};

// One run of the agent: wires every component to a task group of its own and waits for the
// group. Returns no error only after handing over to a downloaded update; otherwise it ends when
// ctx is cancelled or a part of the run fails. However it returns, the group has been cancelled
// and its tasks have ended first: the UI listener is closed and nothing of this run holds what
// the next run needs.
Task<Err> RunMainBody(MainBodyInputs inputs, xctx::Ctx ctx);

}  // namespace tarvelo::cmd
