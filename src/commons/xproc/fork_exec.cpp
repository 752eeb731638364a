#include "commons/xproc/fork_exec.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarvelo::xproc::detail {
namespace {

[[noreturn]] void ReportAndExit(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

void WaitFor(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Err ErrnoError(const std::string& what, int err) { return xerror::New(what + ": " + std::strerror(err)); }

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

  // Exec failures come back through a close-on-exec pipe: nothing read means exec worked.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (spec.detach) {
      ::setsid();
      pid_t grandchild = ::fork();
      if (grandchild < 0) ReportAndExit(report[1], errno);
      if (grandchild > 0) ::_exit(0);
    }
    if (spec.parent_death_signal) {
      ::prctl(PR_SET_PDEATHSIG, spec.parent_death_signal);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(spec.stdio[fd], fd) < 0) ReportAndExit(report[1], errno);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) ReportAndExit(report[1], errno);
    ::execve(spec.program.c_str(), argv.data(), child_env);
    ReportAndExit(report[1], errno);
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
