#include "infrastructure/util/package.h"

#include "build_config.h"
#include "commons/xthread/blocking.h"
#include "infrastructure/util/digest.h"
#include "infrastructure/util/files.h"
#include "infrastructure/util/properties.h"
#include "infrastructure/util/unzip.h"

namespace tarvelo::util {

namespace {

std::string VersionFile(const PackageSpec& spec) {
  return spec.properties_key.empty() ? "version.txt" : "version.properties";
}

}  // namespace

std::filesystem::path PackageEnv::ExecutableDirForPackages() { return ExecutableDir(); }

PackageEnv ProductionPackageEnv(std::string store_url) {
  PackageEnv env;
  env.store_url = std::move(store_url);
  env.http.ca_pem = std::string(build::kStoreCaPem);
  return env;
}

std::optional<SemVer> InstalledVersion(const PackageSpec& spec, const PackageEnv& env) {
  const auto folder = env.work_dir / spec.folder;
  auto text = ReadFile(folder / VersionFile(spec));
  if (!text) return std::nullopt;
  std::string version = *text;
  if (!spec.properties_key.empty()) {
    auto props = ParseProperties(*text);
    auto it = props.find(spec.properties_key);
    if (it == props.end()) return std::nullopt;
    version = it->second;
  }
  auto parsed = ParseSemVer(version);
  if (!parsed) return std::nullopt;
  return *parsed;
}

Task<Result<std::shared_ptr<const std::string>>> DownloadPackage(xctx::Ctx ctx, PackageSpec spec, PackageEnv env) {
  if (!spec.write_test_first) {
    if (Err err = CheckPermissions(env.exe_dir, spec.write_test_prefix)) co_return err;
  }
  // Nothing downloaded runs unless it is exactly the archive this build pins, so without a pin
  // there is nothing worth asking the store for.
  if (spec.sha256.empty()) co_return xerror::New(spec.folder + " archive has no pinned SHA-256 digest in this build");
  const std::string url = env.store_url + spec.download_path;
  auto response = co_await HttpGet(ctx, url, env.http);
  if (!response) co_return response.error();
  if (response->status >= 400) co_return xerror::New(spec.status_error_prefix + response->status_text);
  // Hashing a large archive takes a while: off the loop.
  auto body = std::make_shared<const std::string>(std::move(response->body));
  auto hash = [body] { return Sha256Hex(*body); };
  std::string digest = co_await xthread::RunBlocking(std::move(hash));
  if (digest != spec.sha256) {
    co_return xerror::New(spec.folder + " archive SHA-256 mismatch: expected " + spec.sha256 + ", got " + digest);
  }
  co_return body;
}

Task<Err> CheckPackage(xctx::Ctx ctx, domain::ProgressIndicator& progress, PackageSpec spec, PackageEnv env) {
  if (spec.write_test_first) {
    if (Err err = CheckPermissions(env.exe_dir, spec.write_test_prefix)) co_return err;
  }
  auto& step = progress.NewStep(spec.step_name);
  struct CompleteOnExit {
    domain::ProgressStep& step;
    ~CompleteOnExit() { step.Complete(); }
  } complete{step};

  auto pinned = ParseSemVer(spec.pinned_version);
  if (!pinned) co_return pinned.error();
  const auto dest = env.work_dir / spec.folder;
  // An unpack cut short (a kill, a logout) can leave a tree beside the package even when the
  // package itself is whole; it is cleared on every check, off the loop like all file work.
  auto look = [spec, env, dest]() -> std::optional<SemVer> {
    RemoveUnpackLeftovers(dest);
    return InstalledVersion(spec, env);
  };
  auto installed = co_await xthread::RunBlocking(std::move(look));
  if (installed && Compare(*installed, *pinned) == 0) co_return nullptr;

  step.Log(spec.lines.download_begins);
  auto archive = co_await DownloadPackage(ctx, spec, env);
  if (!archive) {
    step.Log(spec.lines.download_failed + ErrText(archive.error()));
    co_return archive.error();
  }
  step.Log(spec.lines.download_done);
  // A named callable: GCC 12 destroys a lambda temporary inside a co_await expression twice.
  // The version file goes last: a package folder that shows a version is complete.
  auto unzip = [data = *archive, dest, last = VersionFile(spec)]() -> Err { return UnzipToFolder(*data, dest, last); };
  Err err = co_await xthread::RunBlocking(std::move(unzip));
  if (err) {
    step.Log(spec.lines.unzip_failed + ErrText(err));
    co_return err;
  }
  step.Log(spec.lines.all_done);
  co_return nullptr;
}

}  // namespace tarvelo::util
