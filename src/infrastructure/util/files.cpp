#include "infrastructure/util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tarvelo::util {
namespace fs = std::filesystem;

Err PathError(std::string_view op, const fs::path& path, int err) {
  return xerror::New(std::string(op) + " " + path.string() + ": " + std::strerror(err));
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
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return nullptr;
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  Err err = WriteAll(fd, path, data);
  if (::close(fd) != 0 && !err) err = PathError("close", path, errno);
  return err;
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
  return WriteFile(target, *data, 0600);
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
