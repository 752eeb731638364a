#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarvelo::xlog {

// Where components send their log lines. Implementations are safe to call from any thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(std::string_view text) = 0;
};

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string LocalTimePrefix(std::chrono::system_clock::time_point when);

// Writes text as one line to the standard error stream with the local time prefix. Writers
// across the whole process are serialised, so lines never interleave.
void WriteStderrLine(std::string_view text,
                     std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Writes text as it is to the standard error stream, serialised with the lines above.
void WriteStderr(std::string_view text);

// A Logger that only writes to the standard error stream.
class StderrLogger final : public Logger {
 public:
  void Log(std::string_view text) override { WriteStderrLine(text); }
};

}  // namespace tarvelo::xlog
