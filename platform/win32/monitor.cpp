/*
 * Reads a monitor's name, work area and scale from the system: monitor_of fetches the info and
 * effective DPI, then monitor_from converts them; the window and primary lookups only choose the
 * handle.
 */
#include "platform/win32/monitor.h"

#include <shellscalingapi.h>

#include <algorithm>

#include "platform/os/windows/system_windows.h"

namespace platform::win32 {

Monitor monitor_from(const MONITORINFOEXW& info, unsigned dpi) {
  Monitor monitor;
  // szDevice may fill its buffer without an ending NUL, so its length is bounded by CCHDEVICENAME.
  monitor.name = windows::narrow(std::wstring_view(info.szDevice, ::wcsnlen(info.szDevice, CCHDEVICENAME)));
  // An inverted rectangle gives 0, not a huge unsigned width.
  monitor.work_width = static_cast<std::uint32_t>(std::max<LONG>(0, info.rcWork.right - info.rcWork.left));
  monitor.work_height = static_cast<std::uint32_t>(std::max<LONG>(0, info.rcWork.bottom - info.rcWork.top));
  // For example, 144 DPI gives 1.5; 0 gives 1.0.
  monitor.scale_factor = static_cast<double>(dpi ? dpi : kBaseDpi) / kBaseDpi;
  return monitor;
}

std::optional<Monitor> monitor_of(HMONITOR monitor) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!monitor || !::GetMonitorInfoW(monitor, &info)) return std::nullopt;
  UINT dpi_x = 0, dpi_y = 0;
  // A failed DPI query leaves 0, so the scale falls back to 1.0.
  if (FAILED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = 0;
  return monitor_from(info, dpi_x);
}

std::optional<Monitor> monitor_of_window(HWND window) {
  return monitor_of(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
}

std::optional<Monitor> primary_monitor() {
  return monitor_of(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
}

}  // namespace platform::win32
