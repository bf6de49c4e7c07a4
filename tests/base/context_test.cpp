#include "base/Context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PausePoints.h"
#include "tests/support/TimeScale.h"

namespace ostrelda::sql {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  ContextPtr bg = Context::Background();
  EXPECT_EQ(bg, Context::Background());
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline());
  EXPECT_FALSE(bg->Wait(1ms));
}

TEST(ContextTest, CancelEndsOnceWithCanceled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->Wait(5ms));

  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx->Wait(10s));
  t.join();
  EXPECT_EQ(ctx->Err().text(), "context canceled");
  EXPECT_EQ(ctx->Err(), Context::Canceled());
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(ctx->Err().text(), "context canceled");
}

TEST(ContextTest, DeadlineFiresCallbacksWithoutAnyWaiter) {
  auto [ctx, cancel] = Context::WithTimeout(nullptr, 30ms);
  ASSERT_TRUE(ctx->Deadline());
  std::promise<void> fired;
  ctx->OnDone([&fired] { fired.set_value(); });
  // Only the timer thread can end the context here.
  ASSERT_EQ(fired.get_future().wait_for(testsupport::hangGuard()), std::future_status::ready);
  EXPECT_EQ(ctx->Err().text(), "context deadline exceeded");
  cancel();  // too late: the first reason stays
  EXPECT_EQ(ctx->Err(), Context::DeadlineExceeded());
}

TEST(ContextTest, PassedDeadlineIsSeenWithoutTheTimer) {
  auto [ctx, cancel] = Context::WithDeadline(nullptr, Context::Clock::now() - 1ms);
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err(), Context::DeadlineExceeded());
  auto [ctx2, cancel2] = Context::WithTimeout(nullptr, 20ms);
  EXPECT_TRUE(ctx2->Wait(10s));
  EXPECT_EQ(ctx2->Err(), Context::DeadlineExceeded());
}

TEST(ContextTest, ParentEndsChildrenButNotTheOtherWay) {
  auto [parent, cancelParent] = Context::WithCancel(nullptr);
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = Context::WithCancel(parent);

  cancelSibling();
  EXPECT_TRUE(sibling->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(child->Done());

  cancelParent();
  EXPECT_EQ(child->Err(), Context::Canceled());
  EXPECT_EQ(grandchild->Err(), Context::Canceled());

  // A child of an ended parent is born ended.
  auto [late, cancelLate] = Context::WithCancel(parent);
  EXPECT_TRUE(late->Done());
}

TEST(ContextTest, ChildTakesTheEarlierDeadlineAndTheParentsReason) {
  auto [parent, cancelParent] = Context::WithTimeout(nullptr, 30ms);
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->Wait(10s));
  EXPECT_EQ(child->Err(), Context::DeadlineExceeded());

  auto [parent2, cancelParent2] = Context::WithTimeout(nullptr, 1h);
  auto [child2, cancelChild2] = Context::WithTimeout(parent2, 1ms);
  EXPECT_LT(*child2->Deadline(), *parent2->Deadline());
  EXPECT_TRUE(child2->Wait(10s));
  EXPECT_FALSE(parent2->Done());
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  std::atomic<int> nKept{0}, nRemoved{0};
  Context::Token tKept = ctx->OnDone([&] { ++nKept; });
  Context::Token tRemoved = ctx->OnDone([&] { ++nRemoved; });
  EXPECT_NE(tKept, 0u);
  EXPECT_TRUE(ctx->RemoveOnDone(tRemoved));
  cancel();
  cancel();
  EXPECT_EQ(nKept, 1);
  EXPECT_EQ(nRemoved, 0);
  EXPECT_FALSE(ctx->RemoveOnDone(tKept));  // already ran

  // On an ended context the callback runs at once, on this thread.
  std::thread::id idRan;
  EXPECT_EQ(ctx->OnDone([&] { idRan = std::this_thread::get_id(); }), 0u);
  EXPECT_EQ(idRan, std::this_thread::get_id());
}

TEST(ContextTest, CallbackMayUseTheContextWithoutDeadlock) {
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  ContextPtr pCtx = ctx;
  Error seen;
  bool bNested = false;
  ctx->OnDone([&] {
    seen = pCtx->Err();
    pCtx->OnDone([&] { bNested = true; });  // ended already: runs at once
  });
  cancel();
  EXPECT_EQ(seen, Context::Canceled());
  EXPECT_TRUE(bNested);
}

TEST(ContextTest, ConcurrentCancelAndDeadlineEndOnce) {
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(nullptr, 1ms);
    auto nRuns = std::make_shared<std::atomic<int>>(0);
    ctx->OnDone([nRuns] { ++*nRuns; });
    std::thread t1(cancel), t2(cancel);
    t1.join();
    t2.join();
    EXPECT_TRUE(ctx->Done());
    // The timer thread may have been the one to end it and still be running the callback.
    const auto tEnd = Context::Clock::now() + testsupport::hangGuard();
    while (*nRuns == 0 && Context::Clock::now() < tEnd) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(*nRuns, 1);
  }
}

// A step of RunUnlessEnded and the end of its context are one act each way:
// a step runs only while the context runs; a cancel that comes while a
// step runs (it is held inside it) waits at the step (the pause point
// says it got there) and returns, with the callbacks run, only after the
// step has returned; a parent's cancel waits for the child's step the same
// way. A deadline waits for nothing: a step that itself meets its passed
// deadline (Err() ends the context) goes on.
TEST(ContextTest, AStepOfRunUnlessEndedAndACancelAreOneActEachWay) {
  testsupport::PausePoints& points = testsupport::PausePoints::get();
  for (const bool bParent : {false, true}) {
    SCOPED_TRACE(bParent ? "the parent cancelled" : "the context cancelled");
    auto [parent, cancelParent] = Context::WithCancel(nullptr);
    auto [ctx, cancelChild] = Context::WithCancel(parent);
    const CancelFunc cancel = bParent ? cancelParent : cancelChild;
    std::vector<std::string> order;
    std::mutex mu;
    auto note = [&](std::string s) {
      std::lock_guard lk(mu);
      order.push_back(std::move(s));
    };
    ctx->OnDone([&] { note("callback"); });
    std::promise<void> inStep, letGo;
    std::thread stepper([&, c = ctx] {
      EXPECT_TRUE(c->RunUnlessEnded([&] {
        inStep.set_value();
        letGo.get_future().wait();
        note("step");
      }));
    });
    inStep.get_future().wait();
    const int nWaits = points.arrivals("context.end.waits-for-step");
    std::thread canceller([&] {
      cancel();
      note("cancel returned");
    });
    EXPECT_TRUE(points.waitArrivals("context.end.waits-for-step", nWaits + 1)) << "the cancel did not wait";
    EXPECT_TRUE(ctx->Ended());  // no step begins any more
    bool bRan = false;
    EXPECT_FALSE(ctx->RunUnlessEnded([&] { bRan = true; }));
    EXPECT_FALSE(bRan);
    letGo.set_value();
    stepper.join();
    canceller.join();
    EXPECT_EQ(order, (std::vector<std::string>{"step", "callback", "cancel returned"}));
  }
  auto [ctx, cancel] = Context::WithTimeout(nullptr, testsupport::scaled(50ms));
  EXPECT_TRUE(ctx->RunUnlessEnded([c = ctx] {
    c->Wait(testsupport::hangGuard());  // the deadline passes and ends the context here
  }));
  EXPECT_EQ(ctx->Err(), Context::DeadlineExceeded());
  EXPECT_FALSE(ctx->RunUnlessEnded([] {}));
  cancel();
}

// The deadline timer thread is detached, so it may be ending contexts while
// the process exits. Here it ends two contexts with the same deadline and is
// held inside the first one's callback until the static destructors have
// started; the first context then goes away with its copy of the reason, and
// the second is ended with that reason. Under AddressSanitizer a reason freed
// by a static destructor is a use-after-free (whose report then raced
// LeakSanitizer at exit and could hang the process).
namespace exit_race {
std::atomic<int> g_nStep{0};  // 1 timer inside the first end(), 2 exit begun, 3 second context ended

// A step that never comes within the hang guard ends the process with 3,
// which fails the test: without its steps it would exit 0 untested.
void waitForStep(int nStep) {
  if (!testsupport::waitUntil([nStep] { return g_nStep.load() >= nStep; })) std::_Exit(3);
}

// Constructed before any static of the context unit, so destroyed after them.
struct ExitGate {
  ~ExitGate() {
    g_nStep.store(2);
    waitForStep(3);
  }
};

[[noreturn]] void exitWhileTheTimerEndsContexts() {
  static ExitGate s_gate;
  // Far enough ahead that both callbacks are registered before it passes.
  auto tpDeadline = Context::Clock::now() + testsupport::scaled(300ms);
  auto first = Context::WithDeadline(nullptr, tpDeadline);
  auto second = Context::WithDeadline(nullptr, tpDeadline);
  first.first->OnDone([] {
    g_nStep.store(1);
    waitForStep(2);
  });
  second.first->OnDone([] { g_nStep.store(3); });
  waitForStep(1);
  first.first.reset();  // the timer thread now holds the only reference
  std::exit(0);
}
}  // namespace exit_race

TEST(ContextDeathTest, TimerEndingAContextDuringExitTouchesNothingFreed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no static built before the gate
  EXPECT_EXIT(exit_race::exitWhileTheTimerEndsContexts(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrelda::sql
