// The Win32 application handle's contract with the program, as the Qt one keeps it: the setup runs on the
// event loop, a failed one ends the program with 101 after the fatal-error hook heard why, an exit request
// with a code ends the loop with it; a second launch reaches the program's handler on a task, which may
// wait for the event loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/os/instance.h"
#include "platform/win32/run.h"
#include "platform/win32/win32_app.h"

namespace platform::win32 {
namespace {

AppDescription described(const std::string& identifier) {
  AppDescription description;
  description.name = "Corvane Tessel";
  description.identifier = identifier + "." + std::to_string(::GetCurrentProcessId());
  return description;
}

struct RunCase {
  const char* name;
  std::function<Status(App&)> setup;
  int code;
  std::string fatal;  // what the fatal-error hook heard, empty when it heard nothing
};
[[maybe_unused]] void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

TEST(Win32Run, TheSetupRunsOnTheEventLoopAndItsEndGivesTheExitCode) {
  const RunCase cases[] = {
      {"an exit with a code from a task",
       [](App& app) {
         app.runtime().spawn("exit", [&app] { app.exit(3); });
         return Status{};
       },
       3, ""},
      {"a failed setup", [](App&) { return Status(err("couldn't create the tray icon")); }, 101,
       "Failed to setup app: couldn't create the tray icon"},
      {"a setup that throws", [](App&) -> Status { throw std::runtime_error("broken"); }, 101,
       "Failed to setup app: broken"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fatal;
    std::optional<int> exit_code;
    DWORD setup_thread = 0;
    AppHooks hooks;
    hooks.setup = [&](App& app) {
      setup_thread = ::GetCurrentThreadId();
      return c.setup(app);
    };
    hooks.on_run_event = [&](App&, ExitRequest& request) { exit_code = request.code; };
    hooks.fatal = [&](const std::string& description) { fatal = description; };
    char program[] = "windows_tests.exe";
    char* argv[] = {program, nullptr};
    int code = run_application(1, argv, std::move(hooks),
                               described("app.corvane.tessel.run" + std::to_string(++index)));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(fatal, c.fatal);
    EXPECT_EQ(setup_thread, ::GetCurrentThreadId());
    if (c.fatal.empty()) {
      EXPECT_EQ(exit_code, c.code);
    }
  }
}

TEST(SingleInstance, TheSecondLaunchHandlerRunsOnATaskThatMayWaitForTheEventLoop) {
  auto description = described("app.corvane.tessel.instance");
  std::string identifier = description.identifier;
  auto first = os::claim_instance(identifier, {{}, "C:\\"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_FALSE(first->forwarded());

  std::promise<std::vector<std::string>> handled;
  std::atomic<bool> on_event_loop{true};
  AppHooks hooks;
  Win32App* running = nullptr;
  hooks.on_second_instance = [&](App& app, const std::vector<std::string>& args, const std::string&) {
    auto& win32 = static_cast<Win32App&>(app);
    on_event_loop = win32.loop().is_current();
    // What opening the window does on its way: a hop to the event loop, answered while this waits.
    EXPECT_TRUE(win32.on_loop([] { return Status{}; }).ok());
    handled.set_value(args);
  };
  Win32App app(std::move(hooks), std::move(description), {"corvane-tessel.exe"});
  running = &app;
  app.serve_launches(std::move(first->listener));

  auto second = std::async(std::launch::async, [&] {
    return os::claim_instance(identifier, {{"--hidden"}, "C:\\"});
  });
  auto done = handled.get_future();
  std::thread waiter([&] {
    done.wait_for(std::chrono::seconds(20));
    running->loop().quit(0);
  });
  app.loop().exec();
  waiter.join();

  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(done.get(), (std::vector<std::string>{"corvane-tessel.exe", "--hidden"}));
  EXPECT_FALSE(on_event_loop.load());
  auto forwarded = second.get();
  ASSERT_TRUE(forwarded.ok()) << forwarded.error();
  EXPECT_TRUE(forwarded->forwarded());
  app.shut_down();
  ASSERT_TRUE(app.runtime().wait_idle(std::chrono::seconds(5)));
  auto next = os::claim_instance(identifier, {{}, "C:\\"});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_FALSE(next->forwarded()) << "the program stopped listening at shut-down";
}

struct OpenCase {
  const char* name;
  std::string text;
  std::string error;
};
[[maybe_unused]] void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

// The shell runs programs and opens files by their paths: only an address with a scheme goes to it.
TEST(Win32OpenUrl, RefusesWhatIsNotAnAddressWithAScheme) {
  const OpenCase cases[] = {
      {"a program by its path", "C:\\Windows\\System32\\calc.exe",
       "not opening C:\\Windows\\System32\\calc.exe: it is not an address with a scheme"},
      {"a drive letter and a slash", "c:/tmp/x.html",
       "not opening c:/tmp/x.html: it is not an address with a scheme"},
      {"a share", "\\\\server\\share\\x.exe",
       "not opening \\\\server\\share\\x.exe: it is not an address with a scheme"},
      {"a relative name", "setup.exe", "not opening setup.exe: it is not an address with a scheme"},
      {"a scheme with a blank", "ht tp://x", "not opening ht tp://x: it is not an address with a scheme"},
      {"empty", "", "not opening an empty address"},
      {"a NUL", std::string("https://example.com/\0x", 22),
       "not opening the address: it holds a NUL character"},
  };
  Win32App app(AppHooks{}, described("app.corvane.tessel.open"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = app.open_url(c.text);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.error);
  }
}

}  // namespace
}  // namespace platform::win32
