#pragma once

#include <memory>

#include "commons/xctx/context.h"
#include "domain/build_info.h"
#include "domain/in_mem_log.h"
#include "domain/progress.h"
#include "domain/settings.h"

namespace tarvelo::cmd {

// What every run of the main body gets; prepared once by start-up.
struct MainBodyInputs {
  std::shared_ptr<domain::InMemLog> log;
  domain::Settings settings;
  std::shared_ptr<domain::ProgressIndicator> progress;
  domain::ProgressStep* startup_step = nullptr;  // owned by progress
  domain::BuildInfo build;
  std::vector<std::string> args;  // the agent's arguments 1 to n
};

// One run of the agent, until ctx is cancelled or a part of the run fails.
Task<Err> RunMainBody(MainBodyInputs inputs, xctx::Ctx ctx);

}  // namespace tarvelo::cmd
