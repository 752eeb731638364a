#pragma once

// Component packages: an archive of a pinned version, downloaded from the store and unpacked
// next to the agent when the installed one is missing or of another version.

#include <filesystem>
#include <optional>
#include <string>

#include "commons/xctx/context.h"
#include "domain/progress.h"
#include "infrastructure/util/http.h"
#include "infrastructure/util/semver.h"

namespace tarvelo::util {

struct PackageSpec {
  std::string folder;          // relative to the working folder, e.g. "agent-ui"
  std::string pinned_version;  // e.g. "1.3.13"
  std::string sha256;          // the pinned archive's digest, lower-case hex
  std::string download_path;   // appended to the store's base URL
  // The installed version: the whole of "version.txt", or, when properties_key is set, that
  // key of "version.properties".
  std::string properties_key;
  std::string step_name;
  std::string write_test_prefix;
  bool write_test_first = false;  // the write test runs before the step rather than before the download
  std::string status_error_prefix;
  struct {
    std::string download_begins, download_failed, download_done, unzip_failed, all_done;
  } lines;
};

struct PackageEnv {
  std::string store_url;  // base URL of the download store
  HttpOptions http;
  std::filesystem::path exe_dir = ExecutableDirForPackages();  // where the write test runs
  std::filesystem::path work_dir;                              // package folders live here ("" = current folder)

  static std::filesystem::path ExecutableDirForPackages();
};

// The store at store_url (the settings' StoreURL), trusting the roots the build pins for it, with
// the package folders next to the running agent.
PackageEnv ProductionPackageEnv(std::string store_url);

// The installed version, or nothing when the version file is missing, lacks the key or does
// not hold exactly a version.
std::optional<SemVer> InstalledVersion(const PackageSpec& spec, const PackageEnv& env);

// One attempt: write test (unless it ran first), GET, status check, digest check. The archive
// is shared, not copied, on its way to unpacking.
Task<Result<std::shared_ptr<const std::string>>> DownloadPackage(xctx::Ctx ctx, PackageSpec spec, PackageEnv env);

// Downloads and unpacks the pinned package unless that version is installed.
Task<Err> CheckPackage(xctx::Ctx ctx, domain::ProgressIndicator& progress, PackageSpec spec, PackageEnv env);

}  // namespace tarvelo::util
