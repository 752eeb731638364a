#include "commons/xctx/context.h"

#include <gtest/gtest.h>

#include "commons/xctx/task_group.h"
#include "support/loop.h"

namespace tarvelo::xctx {
namespace {

using namespace std::chrono_literals;
using testing::Drain;
using testing::RunFor;

struct ContextTest : ::testing::Test {
  asio::io_context io;
  Ctx root = Context::Background(io.get_executor());
};

TEST_F(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  auto child = root->Child();
  auto grandchild = child->Child();
  auto sibling = root->Child();
  child->Cancel();
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(grandchild->IsDone());
  EXPECT_FALSE(sibling->IsDone());
  EXPECT_FALSE(root->IsDone());
  EXPECT_EQ(root->Error(), nullptr);
  EXPECT_EQ(ErrText(grandchild->Error()), "context canceled");
  EXPECT_TRUE(Is(grandchild->Error(), Canceled()));

  root->Cancel();
  EXPECT_TRUE(sibling->IsDone());
  EXPECT_TRUE(root->Child()->IsDone()) << "a child of a cancelled context starts cancelled";
}

TEST_F(ContextTest, WaitersWakeOnCancelAndLateWaitersReturnAtOnce) {
  auto child = root->Child();
  int woke = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, child->Wait(), [&](std::exception_ptr ex) {
      if (ex) std::rethrow_exception(ex);
      ++woke;
    });
  }
  Drain(io);
  EXPECT_EQ(woke, 0);
  root->Cancel();
  Drain(io);
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(RunFor(io, child->Wait(), 100ms));
}

TEST_F(ContextTest, SleepForEndsEarlyOnCancel) {
  auto slept = RunFor(io, SleepFor(root, 1ms));
  EXPECT_EQ(slept, std::optional<bool>(true));

  asio::post(io, [this] { root->Cancel(); });
  auto start = std::chrono::steady_clock::now();
  slept = RunFor(io, SleepFor(root, 1h));
  EXPECT_EQ(slept, std::optional<bool>(false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ContextTest, ShortLivedChildrenDoNotAccumulate) {
  std::vector<Ctx> kept;
  for (int i = 0; i < 10000; ++i) {
    auto child = root->Child();
    if (i % 100 == 0) kept.push_back(child);
  }
  // The gone ones are swept, so what is tracked stays within a small multiple of the live ones.
  EXPECT_LE(root->TrackedChildren(), 4 * kept.size());
  root->Cancel();
  for (const auto& child : kept) EXPECT_TRUE(child->IsDone()) << "a sweep never drops a live child";
}

Task<Err> Succeed(Ctx) { co_return nullptr; }
Task<Err> FailAfter(Ctx ctx, std::chrono::milliseconds delay, std::string text) {
  co_await SleepFor(ctx, delay);
  co_return xerror::New(std::move(text));
}
Task<Err> WaitForCancel(Ctx ctx, bool* saw_cancel) {
  co_await ctx->Wait();
  *saw_cancel = true;
  co_return ctx->Error();
}
Task<Err> Throw(Ctx) {
  throw std::runtime_error("boom");
  co_return nullptr;
}

TEST_F(ContextTest, TaskGroupFirstErrorCancelsTheGroupAndWaitGivesIt) {
  TaskGroup group(root);
  bool saw_cancel = false;
  group.Go(Succeed(group.Context()));
  group.Go(WaitForCancel(group.Context(), &saw_cancel));
  group.Go(FailAfter(group.Context(), 1ms, "first"));
  group.Go(FailAfter(group.Context(), 50ms, "second"));
  auto err = RunFor(io, group.Wait());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(ErrText(*err), "first");
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(group.Context()->IsDone());
  EXPECT_FALSE(root->IsDone());
}

TEST_F(ContextTest, TaskGroupSucceedsWhenEveryTaskDoes) {
  TaskGroup group(root);
  group.Go(Succeed(group.Context()));
  group.Go(Succeed(group.Context()));
  auto err = RunFor(io, group.Wait());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, nullptr);
}

TEST_F(ContextTest, TaskGroupFollowsItsParentAndTurnsExceptionsIntoErrors) {
  TaskGroup group(root);
  bool saw_cancel = false;
  group.Go(WaitForCancel(group.Context(), &saw_cancel));
  asio::post(io, [this] { root->Cancel(); });
  auto err = RunFor(io, group.Wait());
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(ErrText(err.value_or(nullptr)), "context canceled");

  TaskGroup throwing(Context::Background(io.get_executor()));
  throwing.Go(Throw(throwing.Context()));
  err = RunFor(io, throwing.Wait());
  EXPECT_EQ(ErrText(err.value_or(nullptr)), "task failed: boom");
  EXPECT_TRUE(throwing.Context()->IsDone());
}

}  // namespace
}  // namespace tarvelo::xctx
