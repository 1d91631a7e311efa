// The floor of a web view on Qt WebEngine: an application that shows one QWebEngineView at a time, driven by
// lines on its standard input: "open {url}" shows a new view on the address, "close" deletes it, "quit" ends.
// It writes "loaded" on its standard output when a view has loaded its page.
// bench/window_footprint.py measures it beside the program.

#include <QApplication>
#include <QSocketNotifier>
#include <QWebEngineView>

#include <cstdio>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication app(argc, argv);
  QWebEngineView* view = nullptr;
  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      app.quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind("open ", 0) == 0) {
        delete view;
        view = new QWebEngineView;
        view->resize(1100, 720);
        QObject::connect(view, &QWebEngineView::loadFinished, [](bool) {
          std::fputs("loaded\n", stdout);
          std::fflush(stdout);
        });
        view->load(QUrl(QString::fromStdString(line.substr(5))));
        view->show();
      } else if (line == "close") {
        delete view;
        view = nullptr;
      } else if (line == "quit") {
        app.quit();
      }
    }
  });
  return app.exec();
}
