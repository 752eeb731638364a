#pragma once

// The UI application launcher: makes sure the pinned UI application is installed, then keeps it
// running for as long as the run lasts. The application is started from its folder as
// "./agent-ui --port=N --no-sandbox" and started again a pause after it ends, whatever the reason;
// the launcher's lines go to the standard error stream only, never to the in-memory log.
// Loop thread only.

#include <chrono>
#include <memory>

#include "commons/xlog/logger.h"
#include "infrastructure/agentui/package.h"

namespace tarvelo::agentui {

struct LaunchOptions {
  // Where the package is checked and fetched; the application runs in its folder there
  // (work_dir "" is the current folder, so the application runs in "agent-ui").
  // The agent's own: util::ProductionPackageEnv with the settings' store.
  util::PackageEnv packages;
  util::PackageSpec package = UIPackage();
  // How long after an end the application is started again.
  std::chrono::steady_clock::duration pause = std::chrono::seconds(5);
  // Receives the launcher's lines; null: the standard error stream with the time prefix.
  std::shared_ptr<xlog::Logger> log;
};

// Checks (and if needed downloads) the UI package; its error is returned at once and nothing is
// started. Otherwise starts the launcher task and returns: the task runs the application
// against serverPort until ctx is done, when a running application is killed (SIGKILL) and a
// pause ends at once. progress is used only before Start returns.
Task<Err> Start(xctx::Ctx ctx, domain::ProgressIndicator& progress, int serverPort, LaunchOptions options = {});

}  // namespace tarvelo::agentui
