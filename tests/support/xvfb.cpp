#include "support/xvfb.h"

#include <cstdlib>
#include <stdexcept>

namespace tarvelo::testing {

Xvfb::Xvfb() {
  if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
  ProcessOptions o;
  o.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
  server_ = std::make_unique<Child>(o);
  // The display number arrives as a line of its own; the server logs other lines too.
  for (int i = 0; i < 50; ++i) {
    if (!server_->WaitForOutput("\n", std::chrono::milliseconds(200))) continue;
    const std::string& out = server_->Output();
    for (size_t start = 0; start < out.size();) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) break;
      std::string line = out.substr(start, end - start);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        display_ = ":" + line;
        ::setenv("DISPLAY", display_.c_str(), 1);
        return;
      }
      start = end + 1;
    }
  }
  throw std::runtime_error("Xvfb did not start: " + server_->Output());
}

Xvfb::~Xvfb() {
  if (old_display_.empty())
    ::unsetenv("DISPLAY");
  else
    ::setenv("DISPLAY", old_display_.c_str(), 1);
}

ProcessResult Shell(const std::string& command) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", command};
  return RunProcess(o, std::chrono::seconds(20));
}

}  // namespace tarvelo::testing
