#include "commons/xctx/spawn.h"

namespace tarvelo::xctx {

void LogEscaped(xlog::Logger* log, const std::string& name, std::exception_ptr ex) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string line = name + " task failed: " + what;
  if (log) {
    log->Log(line);
  } else {
    xlog::WriteStderrLine(line);
  }
}

}  // namespace tarvelo::xctx
