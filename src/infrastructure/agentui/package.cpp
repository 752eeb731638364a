/*
 * Describes the UI application's package and passes that description, with the caller's
 * environment, to the shared package check.
 */
#include "infrastructure/agentui/package.h"

#include "build_config.h"

namespace tarvelo::agentui {

util::PackageSpec UIPackage() {
  util::PackageSpec s;
  s.folder = "agent-ui";
  // Repeated inside download_path, so a new version means changing both, along with kUiSha256 in
  // the build configuration.
  s.pinned_version = "1.3.13";
  s.sha256 = std::string(build::kUiSha256);
  s.download_path = "/tarvelo/agent-ui/agent-ui-1.3.13-linux-x64.zip";
  s.step_name = "UI";
  s.write_test_prefix = "update ui error";
  s.status_error_prefix = "can't get agent-ui zip, http status is ";
  s.lines = {"Start download UI update ...", "Download UI update failed: ", "UI update downloaded",
             "Unzip UI update failed: ", "UI update: OK"};
  return s;
}

Task<Err> downloadUIfNeeded(xctx::Ctx ctx, domain::ProgressIndicator& progress, util::PackageEnv env) {
  return util::CheckPackage(std::move(ctx), progress, UIPackage(), std::move(env));
}

}  // namespace tarvelo::agentui
