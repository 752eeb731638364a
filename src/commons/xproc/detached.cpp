#include "commons/xproc/detached.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvelo::xproc {
namespace {

Err ErrnoError(const std::string& what, int err) { return xerror::New(what + ": " + std::strerror(err)); }

[[noreturn]] void ReportAndExit(int pipe_fd, int err) {
  (void)!::write(pipe_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Err StartDetached(const std::string& path, const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return ErrnoError("open /dev/null", errno);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(null_fd);
    return ErrnoError("pipe", err);
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(null_fd);
    ::close(fds[0]);
    ::close(fds[1]);
    return ErrnoError("fork/exec " + path, err);
  }
  if (pid == 0) {
    // The intermediate child: a new session, then a grandchild that init adopts.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) ReportAndExit(fds[1], errno);
    if (grandchild > 0) ::_exit(0);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(null_fd, fd) < 0) ReportAndExit(fds[1], errno);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(path.c_str(), argv.data());
    ReportAndExit(fds[1], errno);
  }

  ::close(null_fd);
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) return ErrnoError("fork/exec " + path, child_err);
  return nullptr;
}

}  // namespace tarvelo::xproc
