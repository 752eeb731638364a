#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "commons/xlog/logger.h"

namespace tarvelo::testing {

// Keeps every line logged to it.
class RecordingLogger final : public xlog::Logger {
 public:
  void Log(std::string_view text) override {
    std::lock_guard lock(mx_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mx_);
    return lines_;
  }

 private:
  mutable std::mutex mx_;
  std::vector<std::string> lines_;
};

}  // namespace tarvelo::testing
