/*
 * Runs the supervisor's Main with small coroutine bodies and checks when it starts a body again
 * and when it ends. Each test hands Main a body that counts its runs in the fixture, drives it
 * with RunFor on the fixture's io_context, then compares the returned error, the count and the
 * timing or log lines. The signal tests signal their own process, so Main must be handling the
 * signal before the body runs, or the default action would end the test program.
 */
#include "infrastructure/immortal/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/loop.h"
#include "support/recording_logger.h"

namespace tarvelo::immortal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::RecordingLogger;
using testing::RunFor;

struct SupervisorTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  int runs = 0;
};

TEST_F(SupervisorTest, RestartsAFailedRunAfterThePauseUntilOneSucceeds) {
  xctx::Ctx last_ctx;
  Body body = [&](xctx::Ctx ctx) -> Task<Err> {
    last_ctx = ctx;
    if (++runs < 3) co_return xerror::New("run " + std::to_string(runs) + " failed");
    co_return nullptr;
  };
  auto start = std::chrono::steady_clock::now();
  auto err = RunFor(io, Main(log, body, 30ms));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, nullptr);
  EXPECT_EQ(runs, 3);
  // Two failures give two pauses of 30 ms, hence 60 ms at least; the third run succeeds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_THAT(log->Lines(), ElementsAre("run 1 failed", "run 2 failed"));
  EXPECT_TRUE(last_ctx->IsDone()) << "a successful end cancels everything the runs started";
}

TEST_F(SupervisorTest, SigtermDuringThePauseEndsAtOnce) {
  Body body = [&](xctx::Ctx) -> Task<Err> {
    ++runs;
    // The signal arrives while the supervisor pauses after this failure.
    ::kill(::getpid(), SIGTERM);
    co_return xerror::New("failed");
  };
  auto start = std::chrono::steady_clock::now();
  // With a pause of one hour, the 5 s bound below holds only if the signal cuts it short.
  auto err = RunFor(io, Main(log, body, 1h));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(ErrText(*err), "context canceled");
  EXPECT_EQ(runs, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(SupervisorTest, SigintDuringARunEndsItWithoutRestart) {
  Body body = [&](xctx::Ctx ctx) -> Task<Err> {
    ++runs;
    ::kill(::getpid(), SIGINT);
    co_await ctx->Wait();
    co_return ctx->Error();
  };
  auto err = RunFor(io, Main(log, body, 1h));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(ErrText(*err), "context canceled");
  EXPECT_EQ(runs, 1);
  EXPECT_THAT(log->Lines(), ElementsAre("context canceled"));
}

}  // namespace
}  // namespace tarvelo::immortal
