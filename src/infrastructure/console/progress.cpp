/*
 * Writes each message out as it arrives and keeps no state between calls.
 */
#include "infrastructure/console/progress.h"

#include "commons/xlog/logger.h"

namespace tarvelo::console {

domain::ProgressStep& Progress::NewStep(std::string name) {
  xlog::WriteStderrLine(name);
  // The display serves as its own step, so all steps share one object.
  return *this;
}

Task<void> Progress::ShowError(std::string text) {
  xlog::WriteStderrLine("ERROR: " + text);
  co_return;
}

void Progress::Log(std::string text) { xlog::WriteStderrLine(text); }

}  // namespace tarvelo::console
