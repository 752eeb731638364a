#include "infrastructure/immortal/instance_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvelo::immortal {
namespace {

// The lock is a name in the abstract Unix socket namespace: one per network namespace, so
// shared by every user of the machine, and freed by the kernel when the socket's last
// descriptor closes, including when the process dies.
struct TryResult {
  int fd = -1;
  bool busy = false;
  Err err;
};

TryResult TryLock(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {.err = xerror::New(std::string("socket: ") + std::strerror(errno))};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), len);
  auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0) return {.fd = fd};
  int err = errno;
  ::close(fd);
  if (err == EADDRINUSE) return {.busy = true};
  return {.err = xerror::New(std::string("bind: ") + std::strerror(err))};
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Task<Result<std::unique_ptr<InstanceLock>>> AcquireInstanceLock(std::string name, LockTiming timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    TryResult attempt = TryLock(name);
    if (attempt.fd >= 0) co_return std::make_unique<InstanceLock>(attempt.fd);
    if (attempt.err) co_return attempt.err;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return xerror::New("timeout acquiring mutex");
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(timing.retry, deadline - now));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tarvelo::immortal
