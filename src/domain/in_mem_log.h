#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "commons/xlog/logger.h"

namespace tarvelo::domain {

struct LogMsg {
  std::chrono::system_clock::time_point Time;
  std::string Msg;
};

// The process-wide logger: writes each line to the standard error stream with the local time
// in front and keeps the newest lines in memory. Safe from any thread; lines never interleave.
//
// Only the newest kMaxKept lines are kept, so an agent that runs for months stays small.
class InMemLog final : public xlog::Logger {
 public:
  static constexpr std::size_t kMaxKept = 4096;

  explicit InMemLog(std::size_t max_kept = kMaxKept) : max_kept_(max_kept) {}

  void Log(std::string_view text) override;
  // The kept lines, newest first.
  std::vector<LogMsg> LastMessages() const;

 private:
  const std::size_t max_kept_;
  mutable std::mutex mx_;
  std::deque<LogMsg> messages_;
};

}  // namespace tarvelo::domain
