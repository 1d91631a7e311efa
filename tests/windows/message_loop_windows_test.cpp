// The Win32 layer's event loop and its threading contract: a call from another thread runs on the loop and
// its caller waits for it; a call on the loop's own thread runs at once; jobs keep their order, also while a
// job runs a modal loop of its own (a popup menu, a box); timers fire after their delay; quitting ends the
// loop with its code after what was queued before; a closed loop runs nothing and wakes whoever waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32/message_loop.h"

namespace platform::win32 {
namespace {

using namespace std::chrono_literals;

TEST(MessageLoop, ACallFromAnotherThreadRunsOnTheLoopAndItsCallerWaitsForIt) {
  MessageLoop loop;
  DWORD loop_thread = ::GetCurrentThreadId();
  DWORD ran_on = 0;
  bool waited = false;
  std::thread task([&] {
    int value = 0;
    EXPECT_FALSE(loop.is_current());
    EXPECT_TRUE(loop.run([&] {
      ran_on = ::GetCurrentThreadId();
      value = 42;
    }));
    waited = value == 42;
    loop.quit(0);
  });
  EXPECT_EQ(loop.exec(), 0);
  task.join();
  EXPECT_EQ(ran_on, loop_thread);
  EXPECT_TRUE(waited);
}

TEST(MessageLoop, ACallOnTheLoopsOwnThreadRunsAtOnce) {
  MessageLoop loop;
  EXPECT_TRUE(loop.is_current());
  bool ran = false;
  EXPECT_TRUE(loop.run([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(MessageLoop, AnExceptionInACallReachesItsCaller) {
  MessageLoop loop;
  std::thread task([&] {
    EXPECT_THROW(loop.run([] { throw std::runtime_error("in the job"); }), std::runtime_error);
    loop.quit(0);
  });
  loop.exec();
  task.join();
}

// A job that runs a modal loop (as TrackPopupMenuEx and TaskDialogIndirect do) must not hold up the jobs
// queued behind it: the tray is redrawn while its menu is open.
TEST(MessageLoop, JobsQueuedWhileAJobRunsAModalLoopRunInTheirOrder) {
  MessageLoop loop;
  std::vector<int> order;
  std::atomic<bool> modal{false};
  loop.post([&] {
    order.push_back(1);
    modal = true;
    MSG message;
    while (order.size() < 4 && ::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    order.push_back(5);
  });
  std::thread task([&] {
    while (!modal) std::this_thread::sleep_for(1ms);
    for (int i = 2; i <= 4; ++i) loop.run([&order, i] { order.push_back(i); });
    loop.quit(7);
  });
  EXPECT_EQ(loop.exec(), 7);
  task.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(MessageLoop, QuittingEndsTheLoopWithItsCodeAfterTheJobsQueuedBefore) {
  MessageLoop loop;
  std::vector<std::string> ran;
  loop.post([&] { ran.push_back("first"); });
  loop.quit(3);
  loop.post([&] { ran.push_back("after quitting"); });
  EXPECT_EQ(loop.exec(), 3);
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
}

TEST(MessageLoop, ATimerFiresOnTheLoopAfterItsDelay) {
  MessageLoop loop;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration fired{};
  std::vector<int> order;
  loop.post_after(60ms, [&] {
    order.push_back(2);
    fired = std::chrono::steady_clock::now() - start;
    loop.quit(0);
  });
  loop.post_after(10ms, [&] { order.push_back(1); });
  loop.exec();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(fired, 50ms);
}

TEST(MessageLoop, AClosedLoopRunsNothingAndWakesItsWaitingCallers) {
  auto loop = std::make_unique<MessageLoop>();
  std::atomic<bool> queued{false};
  std::atomic<int> answered{-1};
  bool ran = false;
  std::thread task([&] {
    queued = true;
    answered = loop->run([&] { ran = true; }) ? 1 : 0;
  });
  while (!queued) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // the call is queued; nothing runs the loop
  loop->close();
  task.join();
  EXPECT_EQ(answered, 0);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(loop->run([&] { ran = true; }));
  EXPECT_FALSE(loop->post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace platform::win32
