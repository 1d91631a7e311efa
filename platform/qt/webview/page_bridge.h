#pragma once
// The IPC between a window's pages and the program: one web channel per page carrying calls of the
// entry point window.__CORVANE_INTERNALS__.invoke(command, args) to the program and their answers back.
// Every call is checked against the capability before anything else sees it, with the window's label
// and the address the engine reports for the page, never anything the page itself says.

#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "platform/app.h"
#include "platform/qt/web_views.h"

class QWebEnginePage;

namespace platform::qt {

class QtWindow;

class PageBridge final : public QObject {
  Q_OBJECT

 public:
  PageBridge(WebViewHost& app, QWebEnginePage& page, std::weak_ptr<QtWindow> window, std::string label);

  // From the page: `args` is the argument object as JSON text. Answered through `answered`.
  Q_INVOKABLE void call(int id, const QString& command, const QString& args);

 signals:
  // ok: `value` is the answer as JSON text; otherwise it is the error text.
  void answered(int id, bool ok, const QString& value);

 private:
  void answer(int id, Result<nlohmann::json> result);
  // A responder usable once, from any thread; answers nothing once this bridge is gone.
  std::function<void(Result<nlohmann::json>)> responder(int id);
  Result<nlohmann::json> run_window_command(const std::string& command, QtWindow& window);

  WebViewHost& app_;
  QWebEnginePage& page_;
  std::weak_ptr<QtWindow> window_;
  std::string label_;
};

// Gives `page` its web channel, the call entry point and the drag-region support. Call before any
// other script is added to the page, so the entry point exists before every script of the window.
void install_page_bridge(WebViewHost& app, QWebEnginePage& page, std::weak_ptr<QtWindow> window,
                         const std::string& label);

}  // namespace platform::qt
