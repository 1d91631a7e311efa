#pragma once
// Monitors as the program sees them: each one's work area (what the taskbar leaves free) in physical pixels
// and its scale factor, from the system's per-monitor DPI. The program file declares itself aware of each
// monitor's DPI (program.manifest), so the system gives it physical pixels and never scales its windows.

#include <windows.h>

#include <optional>

#include "platform/app.h"

namespace platform::win32 {

// The logical DPI every scale factor is measured against.
inline constexpr unsigned kBaseDpi = 96;

// A monitor from what the system says of it: a DPI of 0 (unknown) counts as the base DPI.
Monitor monitor_from(const MONITORINFOEXW& info, unsigned dpi);

// The monitor's data; none when the system no longer knows the monitor.
std::optional<Monitor> monitor_of(HMONITOR monitor);
// The monitor that shows most of `window`, or the nearest one.
std::optional<Monitor> monitor_of_window(HWND window);
// The monitor with the taskbar and the origin of the desktop.
std::optional<Monitor> primary_monitor();

}  // namespace platform::win32
