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
// every jar in it: a folder there is used only when it is a real folder of this user that
// nobody else may write to.
bool IsPrivateFolder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Err CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) return xerror::New("copy " + from.string() + " " + to.string() + ": " + ec.message());
  return util::SyncFileSystem(to);
}

// Copies the package into a fresh sibling of dest, flushes it and renames it into place, so the
// copy at dest is complete whenever it exists. A sibling left by a crashed run is removed when
// it is ours alone; any other sibling fails the copy.
Err CopyInto(const fs::path& from, const fs::path& dest) {
  const fs::path staging = dest.string() + ".partial";
  std::error_code ec;
  if (struct stat st{}; ::lstat(staging.c_str(), &st) == 0) {
    if (!IsPrivateFolder(staging)) return xerror::New("unsafe OrvaJCEProv copy " + staging.string());
    fs::remove_all(staging, ec);
    if (ec) return xerror::New("remove " + staging.string() + ": " + ec.message());
  }
  if (Err err = util::MakeDir(staging, 0700)) return err;
  Err err = CopyTree(from, staging);
  if (!err && ::rename(staging.c_str(), dest.c_str()) != 0) err = util::PathError("rename", staging, errno);
  if (err) fs::remove_all(staging, ec);
  return err;
}

// Whether name is that of a folder CopyToFreshFolder makes for dest.
bool IsFreshCopyOf(const std::string& name, const std::string& dest_name) {
  const std::string prefix = dest_name + "-";
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// When dest (or its unpacking sibling) is taken by something that cannot be trusted, the copy
// goes into a folder of an unpredictable name that mkdtemp makes for this user alone. Such a
// copy is not reused, so the ones earlier runs made are removed first: one at a time is kept.
Result<std::string> CopyToFreshFolder(const fs::path& from, const fs::path& dest) {
  const fs::path parent = dest.parent_path();
  const std::string dest_name = dest.filename().string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    if (!IsFreshCopyOf(entry.path().filename().string(), dest_name) || !IsPrivateFolder(entry.path())) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  std::string folder = dest.string() + "-XXXXXX";
  if (!::mkdtemp(folder.data())) return util::PathError("mkdtemp", dest.string() + "-XXXXXX", errno);
  if (Err err = CopyTree(from, folder)) {
    fs::remove_all(folder, ec);
    return err;
  }
  return folder;
}

// The copy of the package at abs under the safe temporary folder. Blocking.
Result<std::string> ProviderCopy(const fs::path& abs) {
  auto sha1 = util::ReadFile(abs / "sha1");
  if (!sha1) return Wrap("can't get sha1 of OrvaJCEProv: ", sha1.error());
  // Forty hexadecimal digits: the text becomes part of a path.
  if (sha1->size() != 40 || !IsHex(*sha1)) return xerror::New("invalid data in sha1 of OrvaJCEProv");
  auto tmp = findSafeTmpDir();
  if (!tmp) return tmp.error();
  // The temporary folder is shared by every user of the machine: each gets a copy of its own.
  const fs::path dest = fs::path(*tmp) / ("orvajceprov-" + std::to_string(::geteuid()) + "-" + *sha1);

  // Made by an earlier run, and complete since it exists: used as it is.
  if (IsPrivateFolder(dest)) return dest.string();
  if (struct stat st{}; ::lstat(dest.c_str(), &st) != 0 && errno == ENOENT) {
    if (!CopyInto(abs, dest)) return dest.string();
    // Another run of ours may have put its copy there meanwhile.
    if (IsPrivateFolder(dest)) return dest.string();
  }
  // Someone else holds the name or its sibling (another user, a folder open to others, a file,
  // a link that is never followed): that must not keep the crypto service from starting.
  auto fresh = CopyToFreshFolder(abs, dest);
  if (!fresh) return Wrap("can't copy OrvaJCEProv to safe tmp path: ", fresh.error());
  return fresh;
}

}  // namespace

Task<Result<std::string>> PrepareProviderHome(fs::path package_folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(package_folder, ec);
  if (ec) co_return xerror::New("can't get full path for OrvaJCEProv home");
  abs = abs.lexically_normal();
  if (isSafePath(abs.string())) co_return abs.string();
  auto copy = [abs]() -> Result<std::string> { return ProviderCopy(abs); };
  Result<std::string> home = co_await xthread::RunBlocking(std::move(copy));
  co_return home;
}

Task<Result<std::string>> NewOrvaJCEProv(xctx::Ctx ctx, domain::ProgressIndicator& progress, util::PackageSpec provider,
                                         util::PackageEnv env) {
  if (Err err = co_await updateOrvaJCEProvIfNeeded(ctx, progress, env, provider)) co_return err;
  fs::path folder = env.work_dir / provider.folder;
  co_return co_await PrepareProviderHome(std::move(folder));
}

}  // namespace tarvelo::corvik
