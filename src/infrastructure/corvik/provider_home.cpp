#include "infrastructure/corvik/provider_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commons/xthread/blocking.h"
#include "infrastructure/corvik/package.h"
#include "infrastructure/util/files.h"

namespace tarvelo::corvik {
namespace fs = std::filesystem;

bool isSafePath(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  if (ec) return false;
  for (unsigned char c : abs.string()) {
    if (c >= 128) return false;
  }
  return true;
}

Result<std::string> findSafeTmpDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  if (!isSafePath(dir)) return xerror::New("can't find safe tmp folder for OrvaJCEProv");
  return dir;
}

namespace {

bool IsHex(const std::string& s) { return s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos; }

// The copy lives in a shared folder under a predictable name, and the crypto service loads
// every jar in it: it is used only when it is a real folder of this user that nobody else
// may write to.
Err CheckPrivateFolder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return util::PathError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return xerror::New("unsafe OrvaJCEProv copy " + dir.string() + ": not a folder");
  if (st.st_uid != ::geteuid()) {
    return xerror::New("unsafe OrvaJCEProv copy " + dir.string() + ": owned by another user");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return xerror::New("unsafe OrvaJCEProv copy " + dir.string() + ": writable by others");
  }
  return nullptr;
}

// Copies the package into a fresh sibling of dest, flushes it and renames it into place, so the
// copy at dest is complete whenever it exists. A sibling left by a crashed run is ours alone to
// remove (checked as dest is).
Err CopyInto(const fs::path& from, const fs::path& dest) {
  const fs::path staging = dest.string() + ".partial";
  if (struct stat st{}; ::lstat(staging.c_str(), &st) == 0) {
    if (Err err = CheckPrivateFolder(staging)) return err;
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) return xerror::New("remove " + staging.string() + ": " + ec.message());
  }
  if (Err err = util::MakeDir(staging, 0700)) return err;
  std::error_code ec;
  fs::copy(from, staging, fs::copy_options::recursive, ec);
  Err err;
  if (ec) err = xerror::New("copy " + from.string() + " " + staging.string() + ": " + ec.message());
  if (!err) err = util::SyncFileSystem(staging);
  if (!err && ::rename(staging.c_str(), dest.c_str()) != 0) err = util::PathError("rename", staging, errno);
  if (err) fs::remove_all(staging, ec);
  return err;
}

}  // namespace

Task<Result<std::string>> PrepareProviderHome(fs::path package_folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(package_folder, ec);
  if (ec) co_return xerror::New("can't get full path for OrvaJCEProv home");
  abs = abs.lexically_normal();
  if (isSafePath(abs.string())) co_return abs.string();

  auto sha1 = util::ReadFile(abs / "sha1");
  if (!sha1) co_return Wrap("can't get sha1 of OrvaJCEProv: ", sha1.error());
  // Forty hexadecimal digits: the text becomes part of a path.
  if (sha1->size() != 40 || !IsHex(*sha1)) co_return xerror::New("invalid data in sha1 of OrvaJCEProv");
  auto tmp = findSafeTmpDir();
  if (!tmp) co_return tmp.error();
  // The temporary folder is shared by every user of the machine: each gets a copy of its own.
  const fs::path dest = fs::path(*tmp) / ("orvajceprov-" + std::to_string(::geteuid()) + "-" + *sha1);

  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0 && errno == ENOENT) {
    auto copy = [abs, dest]() -> Err { return CopyInto(abs, dest); };
    Err err = co_await xthread::RunBlocking(std::move(copy));
    if (err) co_return Wrap("can't copy OrvaJCEProv to safe tmp path: ", err);
    co_return dest.string();
  }
  // Made by an earlier run, and complete since it exists: used as it is, once it is shown to
  // be ours alone.
  if (Err err = CheckPrivateFolder(dest)) co_return err;
  co_return dest.string();
}

Task<Result<std::string>> NewOrvaJCEProv(xctx::Ctx ctx, domain::ProgressIndicator& progress, util::PackageSpec provider,
                                         util::PackageEnv env) {
  if (Err err = co_await updateOrvaJCEProvIfNeeded(ctx, progress, env, provider)) co_return err;
  fs::path folder = env.work_dir / provider.folder;
  co_return co_await PrepareProviderHome(std::move(folder));
}

}  // namespace tarvelo::corvik
