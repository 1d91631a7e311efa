/*
 * Tests the platform runtime primitives: a manual clock that records its sleeps, a ticket-based
 * Notify signal, an AsyncLock, and a Runtime that spawns named tasks and runs blocking jobs. For
 * Notify, a waiter takes a ticket first and then waits with that ticket, a clock and a deadline. A
 * notify raised after the ticket satisfies the wait, and one raised before it does not.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fake/manual_time.h"

using namespace platform;

TEST(ManualTime, AutoAdvanceMovesTheClockToEachSleepsDeadline) {
  // With auto-advance each sleep moves the clock by its own length, so 30 s then 250 ms leaves now
  // 30.25 s past start, and both durations are recorded in call order.
  fake::ManualTime time(/*auto_advance=*/true);
  auto start = time.now();
  time.sleep_for(30s);
  time.sleep_for(250ms);
  EXPECT_EQ(time.now() - start, 30s + 250ms);
  EXPECT_EQ(time.sleeps(), (std::vector<Duration>{30s, 250ms}));
}

TEST(Notify, SignalRaisedAfterTheTicketIsNotMissed) {
  Notify signal;
  fake::ManualTime time;
  auto ticket = signal.ticket();
  signal.notify_all();  // raised before the wait starts, after the ticket
  // The notify came after the ticket but before wait was called, and wait still returns true at
  // once.
  EXPECT_TRUE(signal.wait(ticket, time, time.now() + 40s));
}

TEST(Notify, SignalRaisedBeforeTheTicketIsNotKept) {
  Notify signal;
  fake::ManualTime time;
  signal.notify_all();
  auto ticket = signal.ticket();
  // The helper waits until one waiter is blocked on the clock, then moves the clock the full 40 s
  // to the deadline, so wait returns false instead of hanging.
  std::thread advancer([&] {
    time.wait_for_waiters(1);
    time.advance(40s);
  });
  EXPECT_FALSE(signal.wait(ticket, time, time.now() + 40s));
  advancer.join();
}

TEST(Notify, WakesEveryWaiter) {
  Notify signal;
  RealTime time;
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  std::atomic<int> ready = 0;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      auto t = signal.ticket();
      ++ready;
      if (signal.wait(t, time, time.now() + 10s)) ++woken;
    });
  }
  while (ready < 3) std::this_thread::yield();
  // The sleep gives the threads time to enter wait; a thread that enters late still wakes, because
  // its ticket predates the notify.
  std::this_thread::sleep_for(20ms);
  signal.notify_all();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken, 3);
}

TEST(AsyncLock, SecondHolderWaitsUntilTheFirstReleases) {
  AsyncLock lock;
  std::atomic<bool> second_in = false;
  // The first guard lives on the heap so reset() can release it partway through the test.
  auto first = std::make_unique<AsyncLock::Guard>(lock.lock());
  std::thread t([&] {
    auto g = lock.lock();
    second_in = true;
  });
  // After 20 ms the second thread should have reached lock() and must still be blocked there.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second_in);
  first.reset();
  t.join();
  EXPECT_TRUE(second_in);
  EXPECT_FALSE(lock.locked());
}

TEST(Runtime, TaskExceptionGoesToThePanicHandlerAndTheTaskEnds) {
  Runtime rt(std::make_shared<RealTime>());
  std::string seen;
  std::mutex m;
  rt.set_panic_handler([&](const std::string& d) {
    std::lock_guard l(m);
    seen = d;
  });
  rt.spawn("doomed", [] { throw std::runtime_error("boom"); });
  // wait_idle returns true only once the throwing task has ended; the handler receives the task
  // name and the exception message.
  ASSERT_TRUE(rt.wait_idle());
  std::lock_guard l(m);
  EXPECT_EQ(seen, "task 'doomed' panicked: boom");
}

TEST(Runtime, BlockingJobAnswersItsValueOrAnError) {
  Runtime rt;
  auto ok = rt.run_blocking<bool>([] { return true; });
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  // The explicit bool return type lets a lambda that only throws fit run_blocking<bool>; its
  // exception comes back as an error prefixed "blocking job failed: ".
  auto failed = rt.run_blocking<bool>([]() -> bool { throw std::runtime_error("no dialog"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "blocking job failed: no dialog");
}
