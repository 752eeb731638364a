#include "commons/xproc/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>

#include "commons/xctx/spawn.h"
#include "commons/xproc/fork_exec.h"

namespace tarvelo::xproc {

struct Child::Impl {
  Impl(asio::any_io_executor ex) : out(ex), err(ex), pidfd(ex), exited(ex) {}
  pid_t pid = -1;
  bool own_group = false;  // the child leads a process group named by its pid
  asio::posix::stream_descriptor out, err, pidfd;
  xchan::Event exited;
  Err result;  // how it ended, once exited is set
};

namespace {

// Holds the child's state for as long as the read lasts.
Task<std::string> ReadSome(std::shared_ptr<Child::Impl> impl, bool from_stderr) {
  auto& fd = from_stderr ? impl->err : impl->out;
  std::string buf(4096, '\0');
  auto [ec, n] = co_await fd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  buf.resize(ec ? 0 : n);
  co_return buf;
}

Err ExitError(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return xerror::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return xerror::New("signal: " + name);
  }
  return nullptr;
}

// Kills what is left of an ended child's group. Only while the child is a zombie: until it is
// reaped its pid, and so the group's id, cannot name any other process.
void KillLeftGroup(const Child::Impl& impl) {
  if (impl.own_group) ::kill(-impl.pid, SIGKILL);
}

// Reaps the child as soon as it ends and records how.
Task<void> Reap(std::shared_ptr<Child::Impl> impl) {
  int status = 0;
  bool reaped = false;
  if (impl->pidfd.is_open()) {
    auto [ec] =
        co_await impl->pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    // Only a readable pidfd says the child has ended; after a failed wait a blocking waitpid
    // would hold the loop until it does.
    if (!ec) {
      KillLeftGroup(*impl);
      while (::waitpid(impl->pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
  }
  if (!reaped) {
    // Without pidfds (an old kernel, or a tool that emulates the system) look now and then.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Looked at without reaping first, so that its group is killed while its pid holds.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(impl->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        KillLeftGroup(*impl);
      }
      if (::waitpid(impl->pid, &status, WNOHANG) != 0) break;
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  impl->result = ExitError(status);
  impl->exited.Set();
}

void CloseBoth(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

Child::Child(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A child nobody waits for any more is ended; its reaper collects it.
Child::~Child() { Kill(); }

pid_t Child::pid() const { return impl_->pid; }

Result<std::unique_ptr<Child>> Child::Start(asio::any_io_executor ex, const ChildOptions& o) {
  // Read-write when it stands in for the output streams as well.
  int null_fd = ::open("/dev/null", (o.discard_output ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (null_fd < 0) return detail::ErrnoError("open /dev/null", errno);
  // Each stream's {parent's end, child's end}; the child's end alone when the output is discarded.
  int out[2] = {-1, null_fd}, err[2] = {-1, null_fd};
  if (!o.discard_output) {
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(null_fd);
      return detail::ErrnoError("pipe", errno);
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(null_fd);
      CloseBoth(out);
      return detail::ErrnoError("pipe", errno);
    }
  }
  auto pid = detail::ForkExec({.program = o.program,
                               .args = o.args,
                               .env = &o.env,
                               .dir = o.dir,
                               .stdio = {null_fd, out[1], err[1]},
                               .parent_death_signal = o.parent_death_signal,
                               .new_process_group = o.own_process_group});
  // The child's ends are the child's alone.
  ::close(null_fd);
  if (!o.discard_output) {
    ::close(out[1]);
    ::close(err[1]);
  }
  if (!pid) {
    if (out[0] >= 0) ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    return pid.error();
  }
  auto impl = std::make_shared<Impl>(ex);
  impl->pid = *pid;
  impl->own_group = o.own_process_group;
  if (out[0] >= 0) impl->out.assign(out[0]);
  if (err[0] >= 0) impl->err.assign(err[0]);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd >= 0) impl->pidfd.assign(pidfd);
  xctx::Go(ex, "child reaper", Reap(impl));
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

Task<std::string> Child::ReadStdout() { return ReadSome(impl_, false); }
Task<std::string> Child::ReadStderr() { return ReadSome(impl_, true); }

const xchan::Event& Child::Exited() const { return impl_->exited; }

bool Child::HasEnded() const {
  if (impl_->exited.IsSet()) return true;
  if (!impl_->pidfd.is_open()) return false;
  // A pidfd turns readable when its process ends.
  pollfd p{.fd = impl_->pidfd.native_handle(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

Task<Err> Child::Wait() {
  auto impl = impl_;
  co_await impl->exited.AsyncWait(asio::as_tuple(asio::use_awaitable));
  co_return impl->result;
}

void Child::Kill() {
  if (impl_->exited.IsSet()) return;
  // Not yet reaped: the group's id is still the child's.
  if (impl_->own_group) ::kill(-impl_->pid, SIGKILL);
  if (impl_->pidfd.is_open())
    ::syscall(SYS_pidfd_send_signal, impl_->pidfd.native_handle(), SIGKILL, nullptr, 0);
  else
    ::kill(impl_->pid, SIGKILL);
}

}  // namespace tarvelo::xproc
