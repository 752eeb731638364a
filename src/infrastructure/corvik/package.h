#pragma once

#include "infrastructure/util/package.h"

namespace tarvelo::corvik {

// The pinned crypto service and JCE provider packages.
util::PackageSpec CorvikPackage();
util::PackageSpec OrvaJCEProvPackage();

// Downloads and unpacks each package unless its pinned version is installed.
Task<Err> downloadCorvikIfNeeded(xctx::Ctx ctx, domain::ProgressIndicator& progress, util::PackageEnv env,
                                 util::PackageSpec spec = CorvikPackage());
Task<Err> updateOrvaJCEProvIfNeeded(xctx::Ctx ctx, domain::ProgressIndicator& progress, util::PackageEnv env,
                                    util::PackageSpec spec = OrvaJCEProvPackage());

}  // namespace tarvelo::corvik
