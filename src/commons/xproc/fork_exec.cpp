#include "commons/xproc/fork_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarvelo::xproc::detail {
namespace {

[[noreturn]] void ReportAndExit(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Marks every descriptor from 3 up close-on-exec, by hand, where close_range is missing (an
// old kernel) or refused (a seccomp filter). Async-signal-safe: runs between fork and exec.
void MarkCloseOnExecByHand(int fd_limit) {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(dirent64) char buf[4096];
    bool listed = true;
    for (;;) {
      long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) {
        listed = n == 0;
        break;
      }
      for (long off = 0; off < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
        off += entry->d_reclen;
        int fd = 0;
        const char* c = entry->d_name;
        if (*c == '\0') continue;
        for (; *c >= '0' && *c <= '9' && fd < (1 << 24); ++c) fd = fd * 10 + (*c - '0');
        if (*c != '\0' || fd < 3 || fd == dir) continue;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    ::close(dir);
    if (listed) return;
  }
  // No /proc: try every number the process may hold.
  for (int fd = 3; fd < fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The highest descriptor number the process may hold, plus one, for the last resort above.
int DescriptorLimit() {
  constexpr rlim_t kCap = 1 << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return static_cast<int>(kCap);
  return static_cast<int>(std::min(limit.rlim_cur, kCap));
}

// Puts the given descriptors at 0, 1 and 2 of the child. A source that sits on another
// standard number is first copied above 2, so that placing one stream cannot overwrite the
// source of the next; a source already at its place keeps it, but loses close-on-exec, which
// dup2 would have cleared. Returns 0 or an errno. Async-signal-safe.
int PlaceStandardStreams(const int (&stdio)[3]) {
  int source[3] = {stdio[0], stdio[1], stdio[2]};
  for (int fd = 0; fd <= 2; ++fd) {
    if (source[fd] >= 0 && source[fd] <= 2 && source[fd] != fd) {
      source[fd] = ::fcntl(source[fd], F_DUPFD_CLOEXEC, 3);
      if (source[fd] < 0) return errno;
    }
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (source[fd] == fd) {
      if (::fcntl(fd, F_SETFD, 0) != 0) return errno;
    } else if (::dup2(source[fd], fd) < 0) {
      return errno;
    }
  }
  return 0;
}

void WaitFor(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Err ErrnoError(const std::string& what, int err) {
  return std::make_shared<const SystemError>(what + ": " + std::strerror(err), err);
}

Result<pid_t> ForkExec(const ExecSpec& spec) {
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv{const_cast<char*>(spec.program.c_str())};
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* child_env = spec.env ? envp.data() : environ;
  const int fd_limit = DescriptorLimit();

  // Exec failures come back through a close-on-exec pipe: nothing read means exec worked.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int report_fd = report[1];
    // A parent started without some standard stream may have the report pipe there; move it
    // out of the way of the streams.
    if (report_fd <= 2) {
      const int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) ReportAndExit(report_fd, errno);
      report_fd = moved;
    }
    if (spec.detach) {
      ::setsid();
      pid_t grandchild = ::fork();
      if (grandchild < 0) ReportAndExit(report_fd, errno);
      if (grandchild > 0) ::_exit(0);
    }
    // Before exec, so that whatever the program starts is in the group from its first moment.
    if (spec.new_process_group && ::setpgid(0, 0) != 0) ReportAndExit(report_fd, errno);
    if (spec.parent_death_signal) {
      ::prctl(PR_SET_PDEATHSIG, spec.parent_death_signal);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    if (int err = PlaceStandardStreams(spec.stdio)) ReportAndExit(report_fd, err);
    // Close-on-exec rather than closed: the report pipe must stay usable until exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) MarkCloseOnExecByHand(fd_limit);
    if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) ReportAndExit(report_fd, errno);
    ::execve(spec.program.c_str(), argv.data(), child_env);
    ReportAndExit(report_fd, errno);
  }
  const int fork_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return ErrnoError("fork/exec " + spec.program, fork_errno);
  }
  if (spec.detach) WaitFor(pid);  // the intermediate child ends at once
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    if (!spec.detach) WaitFor(pid);
    return ErrnoError("fork/exec " + spec.program, exec_errno);
  }
  return spec.detach ? 0 : pid;
}

}  // namespace tarvelo::xproc::detail
