#include "support/xvfb.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tarvelo::testing {

Xvfb::Xvfb() {
  if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
  // A display number of our own; another one when it is taken (tests run side by side).
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int number = 100 + (::getpid() * 7 + attempt * 13) % 800;
    ProcessOptions o;
    o.argv = {"/usr/bin/Xvfb", ":" + std::to_string(number), "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    server_ = std::make_unique<Child>(o);
    // Up when its socket answers and the server is still ours; a server that found the number
    // taken exits at once (while the socket may be another test's).
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 100; ++i) {
      if (server_->Wait(std::chrono::milliseconds(1))) break;
      if (::access(socket.c_str(), F_OK) == 0 &&
          Shell("DISPLAY=:" + std::to_string(number) + " xdotool getmouselocation >/dev/null 2>&1").status == 0) {
        if (server_->Wait(std::chrono::milliseconds(300))) break;
        display_ = ":" + std::to_string(number);
        ::setenv("DISPLAY", display_.c_str(), 1);
        return;
      }
      ::usleep(20000);
    }
    server_.reset();
  }
  throw std::runtime_error("Xvfb did not start");
}

Xvfb::~Xvfb() {
  if (old_display_.empty())
    ::unsetenv("DISPLAY");
  else
    ::setenv("DISPLAY", old_display_.c_str(), 1);
  // Asked to stop, the server removes its lock and socket.
  server_->Signal(SIGTERM);
  server_->Wait(std::chrono::seconds(5));
}

ProcessResult Shell(const std::string& command) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", command};
  return RunProcess(o, std::chrono::seconds(20));
}

}  // namespace tarvelo::testing
