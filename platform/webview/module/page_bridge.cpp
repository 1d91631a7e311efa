/*
 * Links each page to the host through a Qt web channel. install_page_bridge registers one
 * PageBridge per page and injects a script at document creation. The script wraps Qt's channel
 * client, numbers each invoke call and keeps its promise in a map until an answered signal with
 * the same id settles it. PageBridge::call forwards every call to WebViewHost::page_call, together
 * with the window's label and the engine's current URL. It emits answered when the host calls
 * back.
 */
#include "platform/webview/module/page_bridge.h"

#include <QFile>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <cstdio>

#include "platform/webview/permissions.h"

namespace platform::webview {

namespace {

// Must match the object name the script reads from channel.objects.
constexpr char kBridgeObject[] = "corvaneBridge";

// The entry point and the drag regions. %1 is Qt's web channel client, kept inside the function so
// the page sees no name of it; %2 and %3 are the window-dragging and maximise-toggle commands.
constexpr char kEntryPointScript[] = R"JS(
(function () {
  %1
  var transport = window.qt && window.qt.webChannelTransport;
  var pending = new Map();
  var next = 0;
  var bridge = new Promise(function (resolve, reject) {
    if (!transport) {
      reject("the page bridge is not available");
      return;
    }
    new QWebChannel(transport, function (channel) {
      var object = channel.objects.corvaneBridge;
      object.answered.connect(function (id, ok, value) {
        var call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(JSON.parse(value));
        else call.reject(value);
      });
      resolve(object);
    });
  });
  bridge.catch(function () {});

  function invoke(command, args) {
    return bridge.then(function (object) {
      return new Promise(function (resolve, reject) {
        var text = JSON.stringify(args === undefined ? {} : args);
        var id = ++next;
        pending.set(id, { resolve: resolve, reject: reject });
        object.call(id, String(command), text === undefined ? "null" : text);
      });
    });
  }
  Object.defineProperty(window, "__CORVANE_INTERNALS__", {
    value: Object.freeze({ invoke: invoke }),
  });

  // A left press on a drag region moves the window; a double press toggles maximise. The move
  // starts with the first motion of the pressed button: a move started at once would hand the
  // pointer to the window manager, which may then swallow the second press of a double press.
  var pressed = false;
  window.addEventListener("mousedown", function (event) {
    var target = event.target;
    pressed = false;
    if (event.button !== 0 || !(target instanceof Element)) return;
    if (!target.closest("[data-corvane-drag-region]")) return;
    if (event.detail === 2) {
      invoke("%3").catch(function () {});
    } else {
      pressed = true;
    }
  }, true);
  window.addEventListener("mousemove", function (event) {
    if (!pressed) return;
    pressed = false;
    if (event.buttons & 1) invoke("%2").catch(function () {});
  }, true);
  window.addEventListener("mouseup", function () { pressed = false; }, true);
})();
)JS";

QString web_channel_client() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  // If this fails, %1 is empty, so QWebChannel is undefined in the script. The bridge promise then
  // rejects, and with it every invoke.
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "the web channel client is missing from Qt WebChannel: pages get no bridge\n");
    return {};
  }
  return QString::fromUtf8(file.readAll());
}

}  // namespace

PageBridge::PageBridge(WebViewHost& host, QWebEnginePage& page, std::string label)
    : QObject(&page), host_(host), page_(page), label_(std::move(label)) {}

void PageBridge::call(int id, const QString& command, const QString& args) {
  // If the bridge is deleted before the host's callback runs, self is null and the answer is
  // dropped, not emitted on a deleted object.
  QPointer<PageBridge> self(this);
  // The page's address as the engine has it now; the page cannot change what this says.
  host_.page_call(label_, command.toStdString(), args.toStdString(),
                  page_.url().toString(QUrl::FullyEncoded).toStdString(),
                  [self, id](bool ok, const std::string& text) {
                    if (self) emit self->answered(id, ok, QString::fromStdString(text));
                  });
}

void install_page_bridge(WebViewHost& host, QWebEnginePage& page, const std::string& label) {
  // Built once, on the first install, and reused for every page. The multi-argument arg fills %1
  // to %3 in one pass, so a % sequence inside the client text is not replaced again.
  static const QString source =
      QString::fromLatin1(kEntryPointScript)
          .arg(web_channel_client(), QString::fromLatin1(kStartDraggingCommand),
               QString::fromLatin1(kToggleMaximizeCommand));
  // The channel and the bridge (through its constructor) are children of the page, so both are
  // deleted with it.
  auto* channel = new QWebChannel(&page);
  channel->registerObject(QString::fromLatin1(kBridgeObject), new PageBridge(host, page, label));
  // The main world is where the injected script runs, so it reaches qt.webChannelTransport there.
  page.setWebChannel(channel, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName(QStringLiteral("corvane-bridge"));
  script.setSourceCode(source);
  // Document creation is before any of the page's own scripts, so the entry point exists when they
  // start; sub-frames get no bridge.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page.scripts().insert(script);
}

}  // namespace platform::webview
