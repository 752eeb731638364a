#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "commons/xlog/logger.h"

namespace tarvelo::testing {

// Keeps every line logged to it; another thread may wait for a line.
class RecordingLogger final : public xlog::Logger {
 public:
  void Log(std::string_view text) override {
    std::lock_guard lock(mx_);
    lines_.emplace_back(text);
    logged_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mx_);
    return lines_;
  }
  // Waits until line has been logged; false when the limit passed first.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mx_);
    return logged_.wait_for(lock, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

 private:
  mutable std::mutex mx_;
  std::condition_variable logged_;
  std::vector<std::string> lines_;
};

}  // namespace tarvelo::testing
