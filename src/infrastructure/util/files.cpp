#include "infrastructure/util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "commons/xctx/spawn.h"

namespace tarvelo::util {
namespace fs = std::filesystem;

namespace {

fs::path ParentOf(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Makes a rename in dir durable, as far as the folder lets itself be flushed. Called once the
// rename has happened: the new file is in place whether or not this works (a folder that may
// be written but not read cannot even be opened), so a failure here fails nothing.
void SyncDirAfterRename(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

unsigned SafeMode(unsigned mode) { return mode & 0755; }

unsigned FileCreationMask() {
  // umask() can only be read by setting it, which would race with files created meanwhile on
  // other threads; the kernel shows it in the status file instead.
  constexpr unsigned kDefault = 022;
  auto status = ReadFile("/proc/self/status");
  if (!status) return kDefault;
  const std::string_view key = "\nUmask:";
  const size_t at = status->find(key);
  if (at == std::string::npos) return kDefault;
  size_t i = at + key.size();
  while (i < status->size() && ((*status)[i] == ' ' || (*status)[i] == '\t')) ++i;
  unsigned mask = 0;
  size_t digits = 0;
  for (; i < status->size() && (*status)[i] != '\n'; ++i, ++digits) {
    const char c = (*status)[i];
    if (c < '0' || c > '7' || digits == 4) return kDefault;
    mask = mask * 8 + static_cast<unsigned>(c - '0');
  }
  if (digits == 0 || mask > 0777) return kDefault;
  return mask;
}

unsigned CreationMode(unsigned mode, unsigned mask) { return SafeMode(mode) & ~mask; }

Err PathError(std::string_view op, const fs::path& path, int err) {
  return xerror::New(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

namespace {

// A default ACL of the parent replaces the mask for a new folder and may have given it more;
// it gets exactly the mode worked out.
Err SetFolderMode(const fs::path& dir, unsigned mode) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  int rc = ::fchmod(fd, mode);
  int err = errno;
  ::close(fd);
  if (rc != 0) return PathError("chmod", dir, err);
  return nullptr;
}

}  // namespace

Err MakeDir(const fs::path& dir, unsigned mode, unsigned mask) {
  mode = CreationMode(mode, mask);
  if (::mkdir(dir.c_str(), mode) != 0) return PathError("mkdir", dir, errno);
  return SetFolderMode(dir, mode);
}

Err MakeDirs(const fs::path& dir, unsigned mode, unsigned mask) {
  if (dir.empty()) return nullptr;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return PathError("mkdir", dir, ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Err err = MakeDirs(dir.parent_path(), mode, mask)) return err;
  }
  mode = CreationMode(mode, mask);
  if (::mkdir(dir.c_str(), mode) != 0) {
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

namespace {

constexpr size_t kTemporarySuffix = 6;  // the XXXXXX of mkostemp

// Whether name is one of the temporaries WriteFile makes for the file filename.
bool IsTemporaryOf(std::string_view name, const std::string& filename) {
  const std::string prefix = "." + filename + ".";
  if (name.size() != prefix.size() + kTemporarySuffix || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Removes the temporaries of filename that a killed writer left in dir: only regular files of
// this user (never what a link points to), and only when no live writer holds them; a writer
// keeps its temporary locked until it is renamed. Nothing here fails the write.
void RemoveStaleTemporaries(const fs::path& dir, const std::string& filename) {
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return;
  xctx::Defer close_folder([folder] { ::closedir(folder); });
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(folder)) {
    if (IsTemporaryOf(e->d_name, filename)) names.emplace_back(e->d_name);
  }
  const int dfd = ::dirfd(folder);
  for (const auto& name : names) {
    int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dfd, name.c_str(), 0);
    }
    ::close(fd);
  }
}

// A new temporary for path, locked against RemoveStaleTemporaries of another writer.
Result<int> OpenTemporary(const fs::path& path, std::string& tmp) {
  const fs::path dir = ParentOf(path);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A hidden, unique name in the same folder, so the rename stays on one file system.
    tmp = (dir / ("." + path.filename().string() + "." + std::string(kTemporarySuffix, 'X'))).string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    // Another writer's clean-up took it between its creation and the lock.
    ::close(fd);
  }
  return PathError("open", path, EAGAIN);
}

// WriteFile with the mode exactly as given.
Err WriteFileWithMode(const fs::path& path, std::string_view data, unsigned mode) {
  const fs::path dir = ParentOf(path);
  RemoveStaleTemporaries(dir, path.filename().string());
  std::string tmp;
  auto opened = OpenTemporary(path, tmp);
  if (!opened) return opened.error();
  int fd = *opened;
  bool placed = false;
  xctx::Defer cleanup([&] {
    if (!placed) ::unlink(tmp.c_str());
    ::close(fd);
  });
  if (::fchmod(fd, mode) != 0) return PathError("chmod", tmp, errno);
  if (Err err = WriteAll(fd, tmp, data)) return err;
  // fsync reports what a later close could; the descriptor (and with it the lock) is kept until
  // the temporary has its final name.
  if (::fsync(fd) != 0) return PathError("fsync", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return PathError("rename", path, errno);
  placed = true;
  SyncDirAfterRename(dir);
  return nullptr;
}

}  // namespace

Err WriteFile(const fs::path& path, std::string_view data, unsigned mode, unsigned mask) {
  return WriteFileWithMode(path, data, CreationMode(mode, mask));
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
  const unsigned mask = FileCreationMask();
  if (Err err = MakeDirs(target.parent_path(), 0750, mask)) return err;
  unsigned mode = CreationMode(0600, mask);
  // An existing file keeps its mode: the mask is for what is created.
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) mode = SafeMode(st.st_mode & 07777);
  return WriteFileWithMode(target, *data, mode);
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
    SyncDirAfterRename(ParentOf(dest));
    return nullptr;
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
  SyncDirAfterRename(ParentOf(dest));
  return nullptr;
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
