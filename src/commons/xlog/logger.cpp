#include "commons/xlog/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace tarvelo::xlog {
namespace {
std::mutex stderr_mutex;
}

std::string LocalTimePrefix(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

namespace {

// Callers hold stderr_mutex.
void WriteAllToStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStderr(std::string_view text) {
  std::lock_guard lock(stderr_mutex);
  WriteAllToStderr(text);
}

void WriteStderrLine(std::string_view text, std::chrono::system_clock::time_point when) {
  std::string line = LocalTimePrefix(when);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(stderr_mutex);
  WriteAllToStderr(line);
}

}  // namespace tarvelo::xlog
