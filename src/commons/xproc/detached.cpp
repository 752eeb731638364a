#include "commons/xproc/detached.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commons/xproc/fork_exec.h"

namespace tarvelo::xproc {

Err StartDetached(const std::string& path, const std::vector<std::string>& args) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return detail::ErrnoError("open /dev/null", errno);
  auto started =
      detail::ForkExec({.program = path, .args = args, .stdio = {null_fd, null_fd, null_fd}, .detach = true});
  ::close(null_fd);
  return started.error();
}

}  // namespace tarvelo::xproc
