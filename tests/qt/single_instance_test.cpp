// A second launch reaches the running program's handler off the event-loop thread: the handler opens the
// window, whose start needs the event loop, so running it there could wait on itself.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "config/app_context.h"
#include "platform/os/instance.h"
#include "platform/qt/gui_thread.h"
#include "platform/qt/qt_app.h"
#include "tests/support/scoped_env.h"

namespace platform::qt {
namespace {

TEST(SingleInstance, TheSecondLaunchHandlerRunsOnATaskThatMayWaitForTheEventLoop) {
  std::string folder = (std::filesystem::temp_directory_path() / "single-instance-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  tessel::testing::ScopedEnv runtime({{"XDG_RUNTIME_DIR", folder}});
  std::string identifier = "app.corvane.tessel";
  auto first = os::claim_instance(identifier, {{}, "/"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_FALSE(first->forwarded());

  std::promise<std::vector<std::string>> handled;
  std::atomic<bool> on_event_loop{true};
  AppHooks hooks;
  hooks.on_second_instance = [&](App& app, const std::vector<std::string>& args, const std::string&) {
    on_event_loop = GuiThread::is_current();
    // What opening the window does on its way: a hop to the event loop, answered while this waits.
    auto hopped = static_cast<QtApp&>(app).on_gui_value<int>([] { return Result<int>(1); });
    EXPECT_TRUE(hopped.ok());
    handled.set_value(args);
  };
  // The handler gets the command line the program would have with the launch's arguments.
  QtApp app(std::move(hooks), config::describe(config::build_context()), {"corvane-tessel"});
  app.serve_launches(std::move(first->listener));

  auto second = std::async(std::launch::async, [&] {
    return os::claim_instance(identifier, {{"--hidden"}, "/"});
  });
  auto done = handled.get_future();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(done.get(), (std::vector<std::string>{"corvane-tessel", "--hidden"}));
  EXPECT_FALSE(on_event_loop.load());
  auto forwarded = second.get();
  ASSERT_TRUE(forwarded.ok()) << forwarded.error();
  EXPECT_TRUE(forwarded->forwarded());
  app.shut_down();
  ASSERT_TRUE(app.runtime().wait_idle(std::chrono::seconds(5)));
  QCoreApplication::processEvents();
  auto next = os::claim_instance(identifier, {{}, "/"});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_FALSE(next->forwarded()) << "the program stopped listening at shut-down";
  next = os::InstanceClaim{};
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform::qt
