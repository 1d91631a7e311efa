// The window host on Windows, as the program uses it through Win32App: each window is built in a web-view
// process (this test program started again with the private flag, as the program file is), and read back
// here through Win32 as the user's desktop has it. The system web view is not on this machine: the windows
// are looked at around a stand-in web view (desktop_main.cpp), and the real one's build error is what the
// user sees.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/webview/protocol.h"
#include "platform/webview/socket_io.h"
#include "platform/webview/web_view_process.h"
#include "platform/webview/windows/process/web_views_windows.h"
#include "platform/webview/windows/web_view_process_windows.h"
#include "platform/win32/monitor.h"
#include "tests/windows/desktop/desktop_fixture.h"
#include "tests/windows/support/windows_test_support.h"

namespace platform::win32 {
namespace {

using namespace std::chrono_literals;

WindowSettings main_window(double width, double height, double min_width, double min_height) {
  WindowSettings settings;
  settings.label = "main";
  settings.url = "http://127.0.0.1:9/";
  settings.title = "Corvane Tessel";
  settings.width = width;
  settings.height = height;
  settings.min_width = min_width;
  settings.min_height = min_height;
  settings.decorations = false;
  settings.theme = Theme::Dark;
  settings.background = Rgba{0, 0, 0, 255};
  settings.webview_background = Rgba{0, 0, 0, 255};
  return settings;
}

HWND find_window() {
  return ::FindWindowW(webview::kWindowClass, L"Corvane Tessel");
}

DWORD process_of(HWND window) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  return pid;
}

// The header of the icon the X server has for `window` (as xprop prints it): wine hands the desktop its
// windows' icons there, and answers no other process's WM_GETICON. Empty when there is no display to ask.
std::string x_window_icon(HWND window) {
  auto id = reinterpret_cast<std::uintptr_t>(::GetPropW(window, L"__wine_x11_whole_window"));
  auto out = windows_test::unix_shell("xprop -id " + std::to_string(id) +
                                      " _NET_WM_ICON | head -n 1 | sed 's/^[^=]*= *//'");
  if (!out) return "";
  auto text = *out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.erase(text.begin());
  return text;
}

// This test program started again with `args` (inheriting the handles marked inheritable when `inherit`);
// none when it could not be started.
windows::Handle start_self(const std::wstring& args, bool inherit) {
  auto self = windows_test::programs_folder() / L"windows_desktop_tests.exe";
  std::wstring line = L"\"" + self.native() + L"\" " + args;
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, inherit, CREATE_NO_WINDOW, nullptr,
                        nullptr, &start, &started))
    return {};
  ::CloseHandle(started.hThread);
  return windows::Handle(started.hProcess);
}

std::wstring number_of(HANDLE handle) {
  return std::to_wstring(reinterpret_cast<std::uintptr_t>(handle));
}

// The web view the web-view processes started from here put in their windows.
void use_stand_in_web_view(bool stand_in) {
  ::SetEnvironmentVariableW(L"TESSEL_TEST_WEB_VIEW", stand_in ? L"stand-in" : nullptr);
}

class WebViewWindowTest : public DesktopTest {
 protected:
  void SetUp() override {
    AppHooks hooks;
    hooks.on_window_destroyed = [this](App&, const WindowDestroyed& event) {
      destroyed.add(event.label + "|" + event.cause);
    };
    hooks.on_run_event = [](App&, ExitRequest& request) { request.prevented = true; };  // stays in the tray
    app = std::make_unique<Win32App>(std::move(hooks), test_description(),
                                     std::vector<std::string>{"web-view-test.exe"});
    use_stand_in_web_view(true);
  }
  void TearDown() override {
    use_stand_in_web_view(false);
    DesktopTest::TearDown();
  }

  Heard<std::string> destroyed;
};

struct PlaceCase {
  const char* name;
  double width, height;
  bool centred;      // else as large as the monitor, at its top-left corner
  bool user_closes;  // else the program closes it
};
[[maybe_unused]] void PrintTo(const PlaceCase& c, std::ostream* os) {
  *os << c.name;
}

TEST_F(WebViewWindowTest, TheWindowIsFramelessAtItsSizeInTheWorkAreaAndGoesWhenClosed) {
  const PlaceCase cases[] = {
      {"smaller than the work area: centred, closed by the program", 800, 600, true, false},
      {"larger than the work area: from its corner, closed by the user", 3000, 2000, false, true},
  };
  RECT work{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  drive([&] {
    std::size_t closed = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto window = app->build_window(main_window(c.width, c.height, 400, 300));
      ASSERT_TRUE(window) << window.error();
      HWND shown = find_window();
      ASSERT_TRUE(shown);
      EXPECT_NE(process_of(shown), ::GetCurrentProcessId());  // it lives in the web-view process
      LONG_PTR style = ::GetWindowLongPtrW(shown, GWL_STYLE);
      EXPECT_EQ(style & WS_CAPTION, 0) << "no title bar";
      EXPECT_NE(style & WS_THICKFRAME, 0) << "resizable";
      EXPECT_NE(style & WS_MAXIMIZEBOX, 0) << "maximizable";
      EXPECT_TRUE(::IsWindowVisible(shown));
      if (windows_test::can_drive_display()) {
        EXPECT_EQ(x_window_icon(shown), "Icon (32 x 32):") << "the program's icon, as the desktop shows it";
      }
      RECT client{}, outer{};
      ::GetClientRect(shown, &client);
      ::GetWindowRect(shown, &outer);
      EXPECT_EQ(outer.right - outer.left, client.right) << "no frame around the inner size";
      EXPECT_EQ(outer.bottom - outer.top, client.bottom) << "no frame around the inner size";
      if (c.centred) {
        EXPECT_EQ(client.right, c.width);
        EXPECT_EQ(client.bottom, c.height);
        EXPECT_EQ(outer.left - work.left, work.right - outer.right);
        EXPECT_LE(std::abs((outer.top - work.top) - (work.bottom - outer.bottom)), 1);
      } else {
        EXPECT_EQ(client.right, ::GetSystemMetrics(SM_CXSCREEN));
        EXPECT_EQ(client.bottom, ::GetSystemMetrics(SM_CYSCREEN));
        EXPECT_EQ(outer.left, work.left);
        EXPECT_EQ(outer.top, work.top);
      }
      auto url = (*window)->url();
      ASSERT_TRUE(url);
      EXPECT_EQ(*url, "http://127.0.0.1:9/");
      auto maximized = (*window)->is_maximized();
      ASSERT_TRUE(maximized);
      EXPECT_FALSE(*maximized);

      if (c.user_closes) {
        ::PostMessageW(shown, WM_CLOSE, 0, 0);  // as the system's close (Alt+F4, the taskbar) sends it
      } else {
        ASSERT_TRUE((*window)->close());
      }
      ++closed;
      EXPECT_TRUE(tessel::testing::eventually([&] { return destroyed.values().size() == closed; }));
      EXPECT_EQ(destroyed.values().back(), "main|");
      EXPECT_FALSE(::IsWindow(shown));
      EXPECT_EQ(app->get_window("main"), nullptr);
    }
  });
}

TEST_F(WebViewWindowTest, AtAnotherDpiTheWindowsSizeIsInItsMonitorsPhysicalPixels) {
  drive([&] {
    Result<std::shared_ptr<Window>> window = err("not built");
    {
      ScopedDpi dpi(144);  // read by the web-view process as it starts
      window = app->build_window(main_window(600, 400, 300, 200));
    }
    ASSERT_TRUE(window) << window.error();
    HWND shown = find_window();
    ASSERT_TRUE(shown);
    RECT client{};
    ::GetClientRect(shown, &client);
    EXPECT_EQ(client.right, 900);
    EXPECT_EQ(client.bottom, 600);
    auto monitor = (*window)->current_monitor();
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ((**monitor).scale_factor, 1.5);
    ASSERT_TRUE((*window)->set_inner_size(200, 100));  // below the minimum: held there
    ::GetClientRect(shown, &client);
    EXPECT_EQ(client.right, 450);
    EXPECT_EQ(client.bottom, 300);
    ASSERT_TRUE((*window)->close());
  });
}

TEST_F(WebViewWindowTest, AKilledWebViewProcessTakesItsWindowOnceAndTheNextOpenBuildsAnew) {
  drive([&] {
    auto window = app->build_window(main_window(640, 480, 400, 300));
    ASSERT_TRUE(window) << window.error();
    HWND shown = find_window();
    ASSERT_TRUE(shown);
    DWORD first = process_of(shown);
    windows::Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first));
    ASSERT_TRUE(process);
    ASSERT_TRUE(::TerminateProcess(process.get(), 9));

    ASSERT_TRUE(tessel::testing::eventually([&] { return !destroyed.values().empty(); }));
    auto heard = destroyed.values();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].rfind("main|", 0), 0u);
    EXPECT_GT(heard[0].size(), std::string("main|").size()) << "the cause is said";
    EXPECT_EQ(app->get_window("main"), nullptr);
    EXPECT_FALSE((*window)->show());

    auto again = app->build_window(main_window(640, 480, 400, 300));
    ASSERT_TRUE(again) << again.error();
    HWND anew = find_window();
    ASSERT_TRUE(anew);
    EXPECT_NE(process_of(anew), first);
    EXPECT_EQ(destroyed.values().size(), 1u);
    ASSERT_TRUE((*again)->close());
  });
}

TEST_F(WebViewWindowTest, WithoutTheSystemWebViewTheBuildSaysSoAndLeavesNoWindow) {
  use_stand_in_web_view(false);
  drive([&] {
    auto window = app->build_window(main_window(800, 600, 400, 300));
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(),
              "couldn't build the window \"main\": the system web view (WebView2) is not available on this "
              "system");
    EXPECT_FALSE(find_window());
    EXPECT_EQ(app->get_window("main"), nullptr);
  });
  EXPECT_TRUE(destroyed.values().empty());
}

// A web-view process that no longer reads its pipe (suspended here) still ends with the program: its job
// kills it once the program's handle to the job is gone.
TEST(WebViewProcess, EndsWithTheProgramEvenWhenItNoLongerAnswers) {
  use_stand_in_web_view(true);
  windows::Handle program = start_self(L"--hold-a-window", false);
  use_stand_in_web_view(false);
  ASSERT_TRUE(program);
  HWND window = nullptr;
  ASSERT_TRUE(tessel::testing::eventually([&] {
    window = ::FindWindowW(webview::kWindowClass, L"Corvane Tessel held");
    return window != nullptr;
  }));
  windows::Handle web_view(::OpenProcess(SYNCHRONIZE | PROCESS_SUSPEND_RESUME, FALSE, process_of(window)));
  ASSERT_TRUE(web_view);
  using Suspend = LONG(WINAPI*)(HANDLE);
  auto suspend = reinterpret_cast<Suspend>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtSuspendProcess")));
  ASSERT_TRUE(suspend);
  ASSERT_EQ(suspend(web_view.get()), 0);

  ASSERT_TRUE(::TerminateProcess(program.get(), 9));
  EXPECT_EQ(::WaitForSingleObject(web_view.get(), 10000), WAIT_OBJECT_0);
}

enum class Handed { kNothing, kServerEnd, kClientEnd };

struct StartCase {
  const char* name;
  Handed handed;
  std::wstring arg;  // after the flag; "*" is the handed end's number
  DWORD code;
};
[[maybe_unused]] void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

// Started with the flag by anyone but the program, it ends at once with 2; started with the client end of a
// pipe this process holds (as the program starts it), it runs until the pipe closes, then ends with 0.
TEST(WebViewProcess, AStartNotMadeByTheProgramIsRefused) {
  const StartCase cases[] = {
      {"no channel", Handed::kNothing, L"", 2},
      {"not a number", Handed::kNothing, L"pipe", 2},
      {"a number naming no handle", Handed::kNothing, L"4660", 2},
      {"the server end of a pipe", Handed::kServerEnd, L"*", 2},
      {"the client end of the starter's pipe", Handed::kClientEnd, L"*", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = webview::make_channel_pipe();
    ASSERT_TRUE(pipe) << pipe.error();
    windows::Handle& handed = c.handed == Handed::kServerEnd ? pipe->program : pipe->other;
    ::SetHandleInformation(handed.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    std::wstring args = L"--tessel-web-view-process";
    if (c.arg == L"*") {
      args += L" " + number_of(handed.get());
    } else if (!c.arg.empty()) {
      args += L" " + c.arg;
    }
    windows::Handle process = start_self(args, c.handed != Handed::kNothing);
    ASSERT_TRUE(process);
    if (c.code == 0) {
      // It runs: it says it is ready, and ends once the program is gone.
      webview::Channel program(reinterpret_cast<webview::Channel::Native>(pipe->program.release()));
      EXPECT_EQ(program.wait_readable(std::chrono::steady_clock::now() + 30s),
                webview::Channel::Waited::kReadable);
    }
    pipe->program.reset();
    pipe->other.reset();
    ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, c.code);
  }
}

struct EndCase {
  const char* name;
  std::string sent;
  DWORD code;
};
[[maybe_unused]] void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

// Its end of the channel as the program sees it: it says it is ready, answers a ping from its event loop,
// and ends when told to, or when the program says what cannot be understood.
TEST(WebViewProcess, AnswersPingsAndEndsWhenToldOrWhenItCannotUnderstandTheProgram) {
  using namespace webview;
  const EndCase cases[] = {
      {"told to end", protocol::encode(protocol::Quit{}), 0},
      {"a frame that is no message", std::string("\x05\0\0\0hello", 9), 3},
      {"a message only it sends", protocol::encode(protocol::Ready{}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = make_channel_pipe();
    ASSERT_TRUE(pipe) << pipe.error();
    ::SetHandleInformation(pipe->other.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    windows::Handle process = start_self(L"--tessel-web-view-process " + number_of(pipe->other.get()), true);
    ASSERT_TRUE(process);
    pipe->other.reset();
    Channel program(reinterpret_cast<Channel::Native>(pipe->program.release()));
    protocol::FrameReader frames;
    auto next = [&]() -> std::optional<protocol::Message> {
      auto deadline = std::chrono::steady_clock::now() + 30s;
      char buffer[4096];
      for (;;) {
        if (auto message = frames.next()) {
          if (!*message) return std::nullopt;
          return std::move(**message);
        }
        if (program.wait_readable(deadline) != Channel::Waited::kReadable) return std::nullopt;
        auto got = program.read_some(buffer, sizeof buffer);
        if (got.kind == Channel::Got::kClosed) return std::nullopt;
        if (got.kind == Channel::Got::kBytes) frames.feed(std::string_view(buffer, got.size));
      }
    };
    auto ready = next();
    ASSERT_TRUE(ready && std::holds_alternative<protocol::Ready>(*ready));
    ASSERT_EQ(program.write_all(protocol::encode(protocol::Ping{7}), std::chrono::steady_clock::now() + 10s),
              Written::kAll);
    auto reply = next();
    ASSERT_TRUE(reply && std::holds_alternative<protocol::Reply>(*reply));
    EXPECT_EQ(std::get<protocol::Reply>(*reply).id, 7u);

    ASSERT_EQ(program.write_all(c.sent, std::chrono::steady_clock::now() + 10s), Written::kAll);
    ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, c.code);
  }
}

}  // namespace
}  // namespace platform::win32
