#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "commons/async.h"
#include "commons/xerror/error.h"

namespace tarvelo::immortal {

inline constexpr std::string_view kInstanceLockName = "ovk-tarvelo-agent";

// A machine-wide named lock, seen by every user of the machine, that the system releases when
// the holding process dies. Held while the object lives, or, once left to the process, until
// the process has exited. Not inherited by child processes.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Leaves the lock to the process: it stays held through every step of the process's
  // teardown and is freed by the system only when the process has exited.
  void KeepUntilExit() { fd_ = -1; }

 private:
  int fd_;
};

struct LockTiming {
  std::chrono::steady_clock::duration retry = std::chrono::seconds(1);
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
};

// Takes the lock, trying again every timing.retry; fails with "timeout acquiring mutex" when
// another process still holds it after timing.timeout.
Task<Result<std::unique_ptr<InstanceLock>>> AcquireInstanceLock(std::string name, LockTiming timing = {});

}  // namespace tarvelo::immortal
