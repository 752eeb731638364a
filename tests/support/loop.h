#pragma once

// Running loop code from a test: one io_context, run on the test's thread.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

#include "commons/async.h"

namespace tarvelo::testing {

// Runs task to completion on io; fails the test (and returns nothing) if it does not finish
// within limit. Other tasks on io keep running until then.
template <class T>
std::optional<T> RunFor(asio::io_context& io, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr ex, T value) {
    done = true;
    error = ex;
    if (!ex) result.emplace(std::move(value));
  });
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
  }
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(done) << "task did not finish within " << limit.count() << " ms";
  return result;
}

inline bool RunFor(asio::io_context& io, Task<void> task, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto wrapped = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  return RunFor<bool>(io, wrapped(std::move(task)), limit).has_value();
}

// Lets every ready handler run (without waiting for timers).
inline void Drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace tarvelo::testing
