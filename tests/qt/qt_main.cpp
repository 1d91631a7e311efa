// Runs the tests of the Qt layer on Qt's offscreen platform, with one screen of 1366 × 728 pixels and a scale
// factor of 1.5 (offscreen.json), so that sizes pass through Qt's rounding as on a scaled desktop. There is no
// session bus either, so the tray is the one Qt shows without a tray host.

#include <QApplication>

#include <gmock/gmock.h>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" TESSEL_QT_TEST_SCREENS);
  qputenv("QT_SCALE_FACTOR", "1.5");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  QApplication app(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
