#include "infrastructure/corvik/package.h"

#include "build_config.h"

namespace tarvelo::corvik {

util::PackageSpec CorvikPackage() {
  util::PackageSpec s;
  s.folder = "corvik-agent";
  s.pinned_version = "0.9.0";
  s.sha256 = std::string(build::kCorvikSha256);
  s.download_path = "/tarvelo/corvik-agent/corvik-agent-0.9.0-linux-x64.zip";
  s.step_name = "Corvik";
  s.write_test_prefix = "update corvik error";
  s.write_test_first = true;
  s.status_error_prefix = "can't get corvik zip, http status is ";
  s.lines = {"Start download Corvik update ...", "Corvik update failed: ", "Corvik update downloaded",
             "Unzip corvik update failed: ", "Corvik update: OK"};
  return s;
}

util::PackageSpec OrvaJCEProvPackage() {
  util::PackageSpec s;
  s.folder = "orvajceprov";
  s.pinned_version = "1.4.3";
  s.sha256 = std::string(build::kProviderSha256);
  s.download_path = "/tarvelo/orvajceprov/orvajceprov-1.4.3-linux.zip";
  s.properties_key = "OrvaJCEProv";
  s.step_name = "OrvaJCEProv";
  s.write_test_prefix = "update OrvaJCEProv error";
  s.status_error_prefix = "can't get orvajceprov zip, http status is ";
  s.lines = {"Start download OrvaJCEProv update ...", "OrvaJCEProv update failed: ", "OrvaJCEProv update downloaded",
             "Unzip OrvaJCEProv update failed: ", "OrvaJCEProv update: OK"};
  return s;
}

Task<Err> downloadCorvikIfNeeded(xctx::Ctx ctx, domain::ProgressIndicator& progress, util::PackageEnv env,
                                 util::PackageSpec spec) {
  return util::CheckPackage(std::move(ctx), progress, std::move(spec), std::move(env));
}

Task<Err> updateOrvaJCEProvIfNeeded(xctx::Ctx ctx, domain::ProgressIndicator& progress, util::PackageEnv env,
                                    util::PackageSpec spec) {
  return util::CheckPackage(std::move(ctx), progress, std::move(spec), std::move(env));
}

}  // namespace tarvelo::corvik
