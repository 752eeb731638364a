// The agent with short start-up delays, so that tests of the lock and the supervisor need not
// wait for the real ones. Everything else is the agent itself.
#include "cmd/agent/startup.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  tarvelo::cmd::StartupTiming timing;
  timing.lock.retry = 50ms;
  timing.lock.timeout = 500ms;
  timing.restart_pause = 100ms;
  return tarvelo::cmd::RunAgent(std::vector<std::string>(argv, argv + argc), timing);
}
