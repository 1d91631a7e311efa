// The screen as the program sees it, and the logical sizes Qt gives a window, on a screen scaled by 1.5.

#include "platform/qt/monitor.h"

#include <qpa/qplatformwindow.h>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace platform::qt {
namespace {

TEST(Monitor, AScaledScreensWorkAreaIsItsOwnPhysicalSize) {
  const QScreen& screen = *QGuiApplication::primaryScreen();
  // Qt's own work area is in whole logical pixels: 1366 / 1.5 = 910.67 becomes 911, which is 1367 pixels.
  ASSERT_EQ(screen.availableGeometry().width(), 911);
  Monitor monitor = monitor_of(screen);
  EXPECT_EQ(monitor.work_width, 1366u);
  EXPECT_EQ(monitor.work_height, 728u);
  EXPECT_EQ(monitor.scale_factor, 1.5);
}

struct WorkArea {
  const char* name;
  QSize given;
  bool known;
  double scale;
  QSize expected;
};
[[maybe_unused]] void PrintTo(const WorkArea& c, std::ostream* os) {
  *os << c.name;
}

TEST(Monitor, AnUnknownWorkAreaLeavesRoomForPanels) {
  const WorkArea cases[] = {
      {"known: as given", {1280, 768}, true, 1, {1280, 768}},
      {"unknown at 1", {1280, 800}, false, 1, {1216, 736}},
      {"unknown at 2", {2560, 1600}, false, 2, {2432, 1472}},
      {"unknown at 1.5", {1920, 1080}, false, 1.5, {1824, 984}},
      {"unknown and tiny", {40, 30}, false, 1, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(work_area(c.given, c.known, c.scale), c.expected);
  }
}

struct WholePixels {
  const char* name;
  double logical;
  double scale;
  int expected;
};

TEST(WholeLogicalPixels, GivesTheMostThatFitsTheSizeAsked) {
  const WholePixels cases[] = {
      {"whole size at 1", 1100, 1, 1100},
      {"fraction at 1 rounds", 640.6, 1, 641},
      {"whole size at 1.5", 1100, 1.5, 1100},
      {"work area width at 1.5", 1366 / 1.5, 1.5, 910},
      {"work area height at 1.5", 728 / 1.5, 1.5, 485},
      {"work area at 1.25", 1366 / 1.25, 1.25, 1093},
      {"odd work area at 2", 1367 / 2.0, 2, 683},
      {"work area at 1.75", 2560 / 1.75, 1.75, 1463},
      {"nothing", 0, 1.5, 0},
      {"no scale counts as 1", 800.2, 0, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole_logical_pixels(c.logical, c.scale), c.expected);
  }
}

// Every work area, fitted as the program fits it (its size divided by the scale), fits in whole logical
// pixels, and less than one logical pixel of it goes unused.
TEST(WholeLogicalPixels, AFittedWorkAreaFitsAtEveryScaleFactor) {
  for (double scale : {1.0, 1.1, 1.25, 1.333, 1.5, 1.75, 2.0, 2.25, 2.5, 3.0}) {
    for (int physical = 480; physical <= 4000; ++physical) {
      SCOPED_TRACE(std::to_string(physical) + " pixels at " + std::to_string(scale));
      int n = whole_logical_pixels(physical / scale, scale);
      ASSERT_LE(std::round(n * scale), physical);
      ASSERT_GT(std::round((n + 1) * scale), physical);
    }
  }
}

// What the window system gets: a window given the fitted work area as its size and minimum is no larger than
// the screen.
TEST(WholeLogicalPixels, AWindowOfTheFittedWorkAreaFitsTheScreen) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  QWidget window;
  QSize size = whole_logical_size(1366 / 1.5, 728 / 1.5, screen);
  window.setMinimumSize(size);
  window.resize(size);
  window.show();
  QRect native = window.windowHandle()->handle()->geometry();
  EXPECT_EQ(native.size(), QSize(1365, 728));
  EXPECT_EQ(window.windowHandle()->handle()->windowMinimumSize(), QSize(1365, 728));
}

}  // namespace
}  // namespace platform::qt
