#include "infrastructure/util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "commons/xctx/spawn.h"

namespace tarvelo::util {
namespace fs = std::filesystem;

namespace {

fs::path ParentOf(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Makes a rename in dir durable.
Err SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (rc != 0 && err != EINVAL) return PathError("fsync", dir, err);
  return nullptr;
}

}  // namespace

unsigned SafeMode(unsigned mode) { return mode & 0755; }

Err PathError(std::string_view op, const fs::path& path, int err) {
  return xerror::New(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

namespace {

// The mask may have taken bits away from a new folder; it gets exactly the mode asked for.
Err SetFolderMode(const fs::path& dir, unsigned mode) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  int rc = ::fchmod(fd, SafeMode(mode));
  int err = errno;
  ::close(fd);
  if (rc != 0) return PathError("chmod", dir, err);
  return nullptr;
}

}  // namespace

Err MakeDir(const fs::path& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), SafeMode(mode)) != 0) return PathError("mkdir", dir, errno);
  return SetFolderMode(dir, mode);
}

Err MakeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return nullptr;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return PathError("mkdir", dir, ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Err err = MakeDirs(dir.parent_path(), mode)) return err;
  }
  if (::mkdir(dir.c_str(), SafeMode(mode)) != 0) {
    if (errno == EEXIST) return nullptr;
    return PathError("mkdir", dir, errno);
  }
  return SetFolderMode(dir, mode);
}

Err WriteAll(int fd, const fs::path& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

Err WriteFile(const fs::path& path, std::string_view data, unsigned mode) {
  const fs::path dir = ParentOf(path);
  // A hidden, unique name in the same folder, so the rename stays on one file system.
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  bool placed = false;
  xctx::Defer cleanup([&] {
    if (fd >= 0) ::close(fd);
    if (!placed) ::unlink(tmp.c_str());
  });
  if (::fchmod(fd, SafeMode(mode)) != 0) return PathError("chmod", tmp, errno);
  if (Err err = WriteAll(fd, tmp, data)) return err;
  if (::fsync(fd) != 0) return PathError("fsync", tmp, errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return PathError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return PathError("rename", path, errno);
  placed = true;
  return SyncDir(dir);
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Err CopyFile(const fs::path& source, const fs::path& target) {
  auto data = ReadFile(source);
  if (!data) return data.error();
  if (Err err = MakeDirs(target.parent_path(), 0750)) return err;
  unsigned mode = 0600;
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return WriteFile(target, *data, mode);
}

Err SyncFileSystem(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  int rc = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return PathError("syncfs", path, err);
  return nullptr;
}

Err ReplaceFolder(const fs::path& staged, const fs::path& dest) {
  std::error_code ec;
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
    // staged now names the old tree.
    fs::remove_all(staged, ec);
    return SyncDir(ParentOf(dest));
  }
  const int exchange_errno = errno;
  if (exchange_errno != EINVAL && exchange_errno != ENOSYS && exchange_errno != ENOENT) {
    return PathError("rename", dest, exchange_errno);
  }
  // No dest yet, or a file system without exchange: move the old tree aside first.
  fs::path old = ParentOf(dest) / ("." + dest.filename().string() + ".old");
  bool had_old = false;
  if (exchange_errno != ENOENT) {
    fs::remove_all(old, ec);
    if (ec) return xerror::New("remove " + old.string() + ": " + ec.message());
    if (::rename(dest.c_str(), old.c_str()) != 0) return PathError("rename", dest, errno);
    had_old = true;
  }
  if (::rename(staged.c_str(), dest.c_str()) != 0) {
    int err = errno;
    if (had_old) ::rename(old.c_str(), dest.c_str());
    return PathError("rename", staged, err);
  }
  if (had_old) fs::remove_all(old, ec);
  return SyncDir(ParentOf(dest));
}

Err CheckPermissions(const fs::path& folder, std::string_view prefix) {
  std::string name = (folder / "test_writeXXXXXX").string();
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    return Wrap(std::string(prefix) + ", нет прав на запись в текущую директорию: ",
                PathError("open", folder / "test_write*", errno));
  }
  if (::close(fd) != 0) return PathError("close", name, errno);
  if (::unlink(name.c_str()) != 0) {
    return Wrap(std::string(prefix) + ", ошибка при удалении временного файла: ", PathError("remove", name, errno));
  }
  return nullptr;
}

fs::path ExecutableDir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace tarvelo::util
