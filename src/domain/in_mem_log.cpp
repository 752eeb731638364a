#include "domain/in_mem_log.h"

namespace tarvelo::domain {

void InMemLog::Log(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mx_);
  xlog::WriteStderrLine(text, now);
  messages_.push_back({now, std::string(text)});
  if (messages_.size() > max_kept_) messages_.pop_front();
}

std::vector<LogMsg> InMemLog::LastMessages() const {
  std::lock_guard lock(mx_);
  return {messages_.rbegin(), messages_.rend()};
}

}  // namespace tarvelo::domain
