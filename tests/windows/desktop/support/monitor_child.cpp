// Writes what the Win32 layer sees of the primary monitor, and what the system says its work area is, to the
// file named by its one argument: "{work width} {work height} {scale} {system's work width} {its height}".
// The DPI is the system's as the process starts, so a test changes it and starts this.

#include <windows.h>

#include <fstream>

#include "platform/win32/monitor.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  auto monitor = platform::win32::primary_monitor();
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  std::ofstream out(argv[1]);
  if (!monitor) return 1;
  out << monitor->work_width << ' ' << monitor->work_height << ' ' << monitor->scale_factor << ' '
      << work.right - work.left << ' ' << work.bottom - work.top;
  return out ? 0 : 1;
}
