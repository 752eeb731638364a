#pragma once

// Starting a task whose failure must not vanish. Every task the agent spawns goes through Go:
// an exception that escapes it is a bug, and it is logged with the task's name instead of
// being dropped by a detached completion.

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "commons/async.h"
#include "commons/xlog/logger.h"

namespace tarvelo::xctx {

// "<name> task failed: <what>" for an escaped exception; nothing for a normal end.
void LogEscaped(xlog::Logger* log, const std::string& name, std::exception_ptr ex);

// Starts task on ex. The task's own result, if any, is discarded; an escaped exception is
// logged through log (the standard error stream when log is null).
template <class T>
void Go(asio::any_io_executor ex, std::string name, Task<T> task, std::shared_ptr<xlog::Logger> log = nullptr) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(std::move(ex), std::move(task),
                   [name = std::move(name), log = std::move(log)](std::exception_ptr e) {
                     if (e) LogEscaped(log.get(), name, e);
                   });
  } else {
    asio::co_spawn(std::move(ex), std::move(task),
                   [name = std::move(name), log = std::move(log)](std::exception_ptr e, const T&) {
                     if (e) LogEscaped(log.get(), name, e);
                   });
  }
}

// Runs a callable when the scope ends, however it ends.
template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { f_(); }

 private:
  F f_;
};

}  // namespace tarvelo::xctx
