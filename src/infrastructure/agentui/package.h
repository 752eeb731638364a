#pragma once

#include "infrastructure/util/package.h"

namespace tarvelo::agentui {

// The pinned desktop UI application package.
util::PackageSpec UIPackage();

// Downloads and unpacks the UI application unless its pinned version is installed.
Task<Err> downloadUIfNeeded(xctx::Ctx ctx, domain::ProgressIndicator& progress, util::PackageEnv env);

}  // namespace tarvelo::agentui
