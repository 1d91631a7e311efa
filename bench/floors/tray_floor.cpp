// The floor of a tray program on Qt: an application with one tray icon (image, tooltip, a menu of three
// entries) and nothing else. bench/window_footprint.py measures it beside the program.

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication app(argc, argv);
  QPixmap image(32, 32);
  image.fill(Qt::darkCyan);
  QSystemTrayIcon tray{QIcon(image)};
  QMenu menu;
  menu.addAction(QStringLiteral("Open"));
  menu.addSeparator();
  QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app, &QApplication::quit);
  tray.setContextMenu(&menu);
  tray.setToolTip(QStringLiteral("Tray floor"));
  tray.show();
  return app.exec();
}
