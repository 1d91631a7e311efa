// Monitors as the Win32 layer gives them to the window's size and place: the work area in physical
// pixels and the scale from the monitor's DPI; the program is aware of each monitor's DPI (its manifest),
// so the system tells it physical pixels.

#include <gtest/gtest.h>

#include <shellscalingapi.h>

#include "platform/win32/monitor.h"
#include "tests/windows/desktop/desktop_fixture.h"
#include "tests/windows/support/windows_test_support.h"

namespace platform::win32 {
namespace {

struct MonitorCase {
  const char* name;
  RECT work;
  unsigned dpi;
  std::uint32_t width, height;
  double scale;
};
[[maybe_unused]] void PrintTo(const MonitorCase& c, std::ostream* os) {
  *os << c.name;
}

TEST(Monitor, AMonitorsWorkAreaIsInPhysicalPixelsAndItsScaleComesFromItsDpi) {
  const MonitorCase cases[] = {
      {"96 dpi", {0, 0, 1366, 728}, 96, 1366, 728, 1.0},
      {"120 dpi", {0, 0, 1920, 1040}, 120, 1920, 1040, 1.25},
      {"144 dpi", {0, 0, 1366, 728}, 144, 1366, 728, 1.5},
      {"192 dpi, left of the primary", {-2560, 0, 0, 1400}, 192, 2560, 1400, 2.0},
      {"a taskbar on the left", {48, 0, 1366, 768}, 96, 1318, 768, 1.0},
      {"unknown dpi counts as 96", {0, 0, 800, 600}, 0, 800, 600, 1.0},
      {"an empty work area", {10, 10, 5, 5}, 96, 0, 0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    info.rcWork = c.work;
    wcscpy(info.szDevice, L"\\\\.\\DISPLAY2");
    Monitor monitor = monitor_from(info, c.dpi);
    EXPECT_EQ(monitor.name, "\\\\.\\DISPLAY2");
    EXPECT_EQ(monitor.work_width, c.width);
    EXPECT_EQ(monitor.work_height, c.height);
    EXPECT_EQ(monitor.scale_factor, c.scale);
  }
}

TEST(Monitor, ThePrimaryMonitorIsTheSystemsWorkAreaAtItsDpi) {
  RECT work{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  auto monitor = primary_monitor();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->work_width, static_cast<std::uint32_t>(work.right - work.left));
  EXPECT_EQ(monitor->work_height, static_cast<std::uint32_t>(work.bottom - work.top));
  EXPECT_EQ(monitor->scale_factor, ::GetDpiForSystem() / 96.0);
  EXPECT_EQ(monitor->name.rfind("\\\\.\\DISPLAY", 0), 0u) << monitor->name;
}

TEST(Monitor, TheProgramIsAwareOfEachMonitorsDpi) {
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);
}

// At 144 DPI the program gets the work area in physical pixels (the display's) and the scale 1.5. (Wine
// gives every process physical pixels whatever its manifest declares; Windows gives them only to a program
// aware of the DPI, which TheProgramIsAwareOfEachMonitorsDpi checks.)
TEST(Monitor, AtAnotherDpiTheWorkAreaStaysPhysicalAndTheScaleFollows) {
  if (!windows_test::can_drive_display()) GTEST_SKIP() << "no X display with xdotool";
  auto display = windows_test::unix_shell("xdotool getdisplaygeometry");
  ASSERT_TRUE(display);
  windows_test::TempFolder folder;
  auto report = folder.path() / L"monitor.txt";
  {
    ScopedDpi dpi(144);
    auto child = windows_test::programs_folder() / L"monitor_child.exe";
    std::wstring line = L"\"" + child.native() + L"\" \"" + report.native() + L"\"";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(child.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &start, &process));
    ::WaitForSingleObject(process.hProcess, 30000);
    DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ASSERT_EQ(code, 0u);
  }
  std::istringstream seen(windows_test::read_file(report));
  std::uint32_t width = 0, height = 0, system_width = 0, system_height = 0;
  double scale = 0;
  seen >> width >> height >> scale >> system_width >> system_height;
  std::istringstream screen(*display);
  std::uint32_t screen_width = 0, screen_height = 0;
  screen >> screen_width >> screen_height;
  EXPECT_EQ(scale, 1.5);
  EXPECT_EQ(width, system_width);
  EXPECT_EQ(height, system_height);
  EXPECT_LE(width, screen_width);
  EXPECT_GT(width, screen_width * 2 / 3) << "a work area in logical pixels";
  EXPECT_LE(height, screen_height);
}

}  // namespace
}  // namespace platform::win32
