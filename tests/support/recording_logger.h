#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/xlog/logger.h"
#include "support/canaries.h"

namespace tarvelo::testing {

// Keeps every line logged to it; another thread may wait for a line. A secret canary logged to
// it fails the test that owns it: no log line may carry a password or an access token.
class RecordingLogger final : public xlog::Logger {
 public:
  RecordingLogger() = default;
  RecordingLogger(const RecordingLogger&) = delete;
  RecordingLogger& operator=(const RecordingLogger&) = delete;
  ~RecordingLogger() override {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    for (const auto& hit : canary::Find(all)) ADD_FAILURE() << "a secret canary in a log line, " << hit;
  }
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
