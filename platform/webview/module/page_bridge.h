#pragma once
// The IPC between a window's pages and the program: one web channel per page carrying calls of the entry
// point window.__CORVANE_INTERNALS__.invoke(command, args) to the program and their answers back. Each call
// goes with the window's label and the address the engine reports for the page, never anything the page
// itself says; the program checks it against the capability before anything else sees it.

#include <string>

#include <QObject>
#include <QString>

#include "platform/webview/web_views.h"

class QWebEnginePage;

namespace platform::webview {

class PageBridge final : public QObject {
  Q_OBJECT

 public:
  PageBridge(WebViewHost& host, QWebEnginePage& page, std::string label);

  // From the page: `args` is the argument object as JSON text. Answered through `answered`.
  Q_INVOKABLE void call(int id, const QString& command, const QString& args);

 signals:
  // ok: `value` is the answer as JSON text; otherwise it is the error text.
  void answered(int id, bool ok, const QString& value);

 private:
  WebViewHost& host_;
  QWebEnginePage& page_;
  std::string label_;
};

// Gives `page` its web channel, the call entry point and the drag-region support. Call before any other
// script is added to the page, so the entry point exists before every script of the window.
void install_page_bridge(WebViewHost& host, QWebEnginePage& page, const std::string& label);

}  // namespace platform::webview
