// The floor of a tray program on Qt: an application with one tray icon (image, tooltip, a menu of three
// entries) and nothing else. bench/window_footprint.py measures it beside the program.
//
// With `--states FIFO` it also takes one state a line from the named pipe FIFO and draws it as the
// program draws a changed state: the line becomes the tooltip and the first entry's label
// (bench/tray_cpu.py).

#include <unistd.h>

#include <fcntl.h>

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication app(argc, argv);
  QPixmap image(32, 32);
  image.fill(Qt::darkCyan);
  QSystemTrayIcon tray{QIcon(image)};
  QMenu menu;
  QAction* first = menu.addAction(QStringLiteral("Open"));
  menu.addSeparator();
  QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app, &QApplication::quit);
  tray.setContextMenu(&menu);
  tray.setToolTip(QStringLiteral("Tray floor"));
  tray.show();

  QByteArray pending;
  if (argc == 3 && QByteArray(argv[1]) == "--states") {
    // Read and write: the pipe never reads as ended, whenever the bench opens or closes its end.
    int fd = ::open(argv[2], O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 2;
    auto* states = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
    QObject::connect(states, &QSocketNotifier::activated, &app, [&, fd] {
      char buffer[4096];
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return;
      pending.append(buffer, got);
      for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
        QString line = QString::fromUtf8(pending.left(end));
        tray.setToolTip(line);
        first->setText(line);
      }
    });
  }
  return app.exec();
}
