#pragma once

#include <filesystem>
#include <string>

#include "commons/xctx/context.h"
#include "domain/progress.h"
#include "infrastructure/util/package.h"

namespace tarvelo::corvik {

// Makes sure the provider package is installed and gives the folder the crypto service gets
// as the provider home: the package folder itself when its path is ASCII-only, else a copy in
// a private folder under the temporary folder, "orvajceprov-<uid>-<sha1>", reused while it is
// there. When that name (or the sibling it is made under) is held by anything but a private
// folder of this user, the copy goes to a fresh folder of an unpredictable name beside it.
Task<Result<std::string>> NewOrvaJCEProv(xctx::Ctx ctx, domain::ProgressIndicator& progress, util::PackageSpec provider,
                                         util::PackageEnv env);

// The provider home for an installed package, without the package check.
Task<Result<std::string>> PrepareProviderHome(std::filesystem::path package_folder);

// TMPDIR, or /tmp when unset or empty, when its path is ASCII-only.
Result<std::string> findSafeTmpDir();

// Whether the absolute form of path can be worked out and is ASCII only.
bool isSafePath(const std::string& path);

}  // namespace tarvelo::corvik
