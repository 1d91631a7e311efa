// The web-view process's entry point, the one function the web-view module exports. The program file,
// started as the web-view process, loads the module and calls it (web_view_process.h).

#include <type_traits>

#include <QApplication>
#include <QGuiApplication>
#include <QLoggingCategory>

#include "platform/app.h"
#include "platform/webview/process/program_link.h"

// `argv`: the program's own arguments, with the program's name first; `channel`: the end of the channel to
// the program, non-blocking, taken over; `described`: the application as the program file describes it from
// its configuration.
extern "C" Q_DECL_EXPORT int tessel_web_view_process(int argc, char** argv,
                                                     platform::webview::Channel::Native channel,
                                                     const platform::AppDescription* described) {
  platform::AppDescription description = *described;
  // Qt WebEngine renders through OpenGL contexts sharing with a global one, which this makes at start.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The engine's start-up report (GL type, its own flags) is information for its developers, not a user's
  // terminal; its warnings stay, and QT_LOGGING_RULES can bring the report back.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  QApplication::setQuitOnLastWindowClosed(false);  // the program says when to end
  // As the program names itself, so the windows carry the program's class and desktop file.
  QCoreApplication::setApplicationName(QString::fromStdString(description.identifier));
  QGuiApplication::setDesktopFileName(QString::fromStdString(description.identifier));
  if (description.version)
    QCoreApplication::setApplicationVersion(QString::fromStdString(*description.version));
  // Kept until the process ends, which the program file's entry point makes right after this returns.
  static int qt_argc = argc;  // Qt keeps a reference to it
  auto* application = new QApplication(qt_argc, argv);
  auto* link = new platform::webview::ProgramLink(channel, std::move(description));
  int code = application->exec();
  delete link;  // the windows, then the profile their pages used
  return code;
}

using WebViewProcessEntry = int (*)(int, char**, platform::webview::Channel::Native,
                                    const platform::AppDescription*);
static_assert(std::is_same_v<decltype(&tessel_web_view_process), WebViewProcessEntry>);
