#pragma once

#include "infrastructure/util/package.h"

namespace tarvelo::agentui {

// The pinned desktop UI application package.
util::PackageSpec UIPackage();

// The store and folders of this agent: the built-in store, next to the running executable.
util::PackageEnv ProductionPackageEnv();

// Downloads and unpacks the UI application unless its pinned version is installed.
Task<Err> downloadUIfNeeded(xctx::Ctx ctx, domain::ProgressIndicator& progress,
                            util::PackageEnv env = ProductionPackageEnv());

}  // namespace tarvelo::agentui
