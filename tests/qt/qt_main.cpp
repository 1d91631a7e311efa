// Runs the tests of the Qt layer on Qt's offscreen platform, with one screen of 1366 × 728 pixels and a scale
// factor of 1.5 (offscreen.json), so that sizes pass through Qt's rounding as on a scaled desktop.

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" TESSEL_QT_TEST_SCREENS);
  qputenv("QT_SCALE_FACTOR", "1.5");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
