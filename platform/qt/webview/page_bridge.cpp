/*
 * Connects a web page's script to the program's command handler through Qt WebChannel.
 * install_page_bridge registers one PageBridge per page. It injects, at document creation and in
 * the main world, a script that defines a frozen invoke function and the drag-region mouse
 * handlers. The page calls call(id, command, args), which checks the command against the
 * capability config for the page's current address. call runs the two window commands itself and
 * hands any other to hooks.invoke_handler along with a responder. The responder sends one result
 * back to the event-loop thread, where answer emits it for the script to match to its pending
 * promise by id.
 */
#include "platform/qt/webview/page_bridge.h"

#include <QFile>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <atomic>
#include <cstdio>

#include "config/permissions.h"
#include "platform/qt/gui_thread.h"
#include "platform/qt/webview/scheme_handler.h"
#include "platform/qt/webview/window.h"
#include "platform/url.h"

namespace platform::qt {

namespace {

// The name the bridge is registered under; the injected script reads channel.objects by this same
// name, so the two must change together.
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

// Read from the resource that Qt WebChannel ships; when it is missing, %1 is empty, QWebChannel is
// undefined in the script, and every invoke rejects.
QString web_channel_client() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "the web channel client is missing from Qt WebChannel: pages get no bridge\n");
    return {};
  }
  return QString::fromUtf8(file.readAll());
}

// The program's own origin: the local scheme with its one host.
bool is_local_origin(const url::Url& page) {
  // Example: the local scheme with host localhost and no port is local; the same host with any
  // port, or any other scheme, is not.
  return page.scheme() == kLocalScheme && page.hostname() == "localhost" && page.port().empty();
}

Error not_allowed(const std::string& command) {
  return err("Command " + command + " not allowed by ACL");
}

}  // namespace

// Parented to the page so it is deleted with it; the window is held weakly so a closed window is
// reported rather than kept alive.
PageBridge::PageBridge(WebViewHost& app, QWebEnginePage& page, std::weak_ptr<QtWindow> window,
                       std::string label)
    : QObject(&page), app_(app), page_(page), window_(std::move(window)), label_(std::move(label)) {}

void PageBridge::call(int id, const QString& command_text, const QString& args_text) {
  std::string command = command_text.toStdString();
  // The page's address as the engine has it now; the page cannot change what this answers.
  auto page = url::parse(page_.url().toString(QUrl::FullyEncoded).toStdString());
  // An address that does not parse is refused exactly like a command the ACL forbids; label_ fills
  // two argument positions of the check.
  if (!page || !config::allows(app_.app().context().capability, command, label_, label_, *page,
                               is_local_origin(*page))) {
    answer(id, not_allowed(command));
    return;
  }
  auto window = window_.lock();
  if (!window) {
    answer(id, err("runtime error: the window no longer exists"));
    return;
  }
  // The drag and maximise commands sent by the injected script are answered here and never reach
  // invoke_handler; their arguments are not parsed.
  if (command == config::kStartDraggingCommand || command == config::kToggleMaximizeCommand) {
    answer(id, run_window_command(command, *window));
    return;
  }

  // Parsing without exceptions yields a discarded value on bad text, so for example "{" gets an
  // error answer instead of a throw.
  nlohmann::json args = nlohmann::json::parse(args_text.toStdString(), nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) {
    answer(id, err("invalid args for command `" + command + "`: the arguments are not JSON"));
    return;
  }
  // The responder lets the handler answer later or from another thread.
  Invoke invoke{command, std::move(args), window, responder(id)};
  bool handled = false;
  // With no handler, or a handler that returns false, the page gets a not-found error.
  if (app_.hooks().invoke_handler)
    app_.guarded("the command handler", [&] { handled = app_.hooks().invoke_handler(app_.app(), invoke); });
  if (!handled) answer(id, err("Command " + command + " not found"));
}

// The toggle unmaximises a maximised window, maximises a maximisable one, and otherwise does
// nothing and still answers null; a state that cannot be read counts as false.
Result<nlohmann::json> PageBridge::run_window_command(const std::string& command, QtWindow& window) {
  Status done;
  if (command == config::kStartDraggingCommand) {
    done = window.start_dragging();
  } else {
    auto maximized = window.is_maximized();
    if (maximized.ok() && *maximized) {
      done = window.unmaximize();
    } else if (auto maximizable = window.is_maximizable(); maximizable.ok() && *maximizable) {
      done = window.maximize();
    }
  }
  if (!done) return std::move(done).take_error();
  return nlohmann::json(nullptr);
}

std::function<void(Result<nlohmann::json>)> PageBridge::responder(int id) {
  QPointer<PageBridge> self(this);
  // Only the first call of the responder answers, whichever thread makes it; later calls are
  // dropped.
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [self, id, used, &app = app_](Result<nlohmann::json> result) {
    if (used->exchange(true)) return;
    if (GuiThread::is_current()) {
      if (self) self->answer(id, std::move(result));
      return;
    }
    // The result is moved into a shared pointer so the posted job holds one copy and moves it out
    // when it runs; the QPointer drops the answer if the bridge has gone with its page.
    auto shared = std::make_shared<Result<nlohmann::json>>(std::move(result));
    app.post_to_gui([self, id, shared] {
      if (self) self->answer(id, std::move(*shared));
    });
  };
}

void PageBridge::answer(int id, Result<nlohmann::json> result) {
  // Errors reach the page as their text with ok false, which the script rejects with; results go
  // as JSON text that the script parses.
  if (!result) {
    emit answered(id, false, QString::fromStdString(result.error()));
    return;
  }
  // Texts that are not UTF-8 must not end the program: they reach the page with U+FFFD.
  auto text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  emit answered(id, true, QString::fromStdString(text));
}

void install_page_bridge(WebViewHost& app, QWebEnginePage& page, std::weak_ptr<QtWindow> window,
                         const std::string& label) {
  // Static, so the script is assembled once per process and reused for every page.
  static const QString source =
      QString::fromLatin1(kEntryPointScript)
          .arg(web_channel_client(), QString::fromLatin1(config::kStartDraggingCommand),
               QString::fromLatin1(config::kToggleMaximizeCommand));
  // The channel is parented to the page; it does not own the bridge, which the page owns through
  // the bridge's constructor.
  auto* channel = new QWebChannel(&page);
  channel->registerObject(QString::fromLatin1(kBridgeObject),
                          new PageBridge(app, page, std::move(window), label));
  page.setWebChannel(channel, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName(QStringLiteral("corvane-bridge"));
  script.setSourceCode(source);
  // Injected at document creation so invoke exists before the page's own scripts run; the main
  // frame only, so subframes get no bridge.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page.scripts().insert(script);
}

}  // namespace platform::qt
