#include "platform/qt/webview/window.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWindow>

#include <cmath>
#include <limits>

#include "platform/qt/monitor.h"
#include "platform/qt/webview/page_bridge.h"

namespace platform::qt {

namespace {

QColor to_qcolor(const Rgba& c) {
  return QColor(c.r, c.g, c.b, c.a);
}

QPalette dark_palette(const QColor& window) {
  QPalette p;
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::Base, QColor(0x12, 0x12, 0x12));
  p.setColor(QPalette::AlternateBase, QColor(0x1e, 0x1e, 0x1e));
  p.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::Button, QColor(0x2a, 0x2a, 0x2a));
  p.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::Highlight, QColor(0x3d, 0x6e, 0xb4));
  p.setColor(QPalette::HighlightedText, Qt::white);
  return p;
}

// The page that asks the program before every main-frame navigation and turns every request for
// a new window into a call of its handler (the new window itself is always refused).
class Page final : public QWebEnginePage {
 public:
  Page(WebViewHost& app, QWebEngineProfile* profile, NavigationHandler on_navigation, QObject* parent)
      : QWebEnginePage(profile, parent), app_(app), on_navigation_(std::move(on_navigation)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (!is_main_frame || !on_navigation_) return true;
    bool allow = false;
    std::string target = url.toString(QUrl::FullyEncoded).toStdString();
    app_.guarded("the navigation handler", [&] { allow = on_navigation_(target); });
    return allow;
  }

 private:
  WebViewHost& app_;
  NavigationHandler on_navigation_;
};

const char* const kGone = "runtime error: the window no longer exists";
// How long a restore from maximized may take the window manager; one that never answers leaves the
// program's own sizes in place.
constexpr int kRestoreWaitMs = 2000;

}  // namespace

Status check_size(double width, double height) {
  constexpr double kMax = QWIDGETSIZE_MAX;
  if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0 || width > kMax ||
      height > kMax)
    return err("runtime error: invalid size " + std::to_string(width) + " x " + std::to_string(height));
  return {};
}

// --- WindowHost

WindowHost::WindowHost(WebViewHost& app, std::string label, bool decorated)
    : app_(app), label_(std::move(label)), decorated_(decorated), restore_wait_(new QTimer(this)) {
  if (!decorated_) setWindowFlag(Qt::FramelessWindowHint);
  restore_wait_->setSingleShot(true);
  restore_wait_->setInterval(kRestoreWaitMs);
  connect(restore_wait_, &QTimer::timeout, this, [this] { restore_.reset(); });
}

WindowHost::~WindowHost() {
  // The page (a child) goes with the view, and with it its renderer; the profile stays for the next
  // window.
  app_.window_destroyed(label_, this);
}

void WindowHost::apply_size_limits() {
  if (resizable_) {
    setMinimumSize(min_);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    setFixedSize(size());
  }
}

void WindowHost::set_resizable(bool resizable) {
  resizable_ = resizable;
  apply_size_limits();
}

void WindowHost::set_maximizable(bool maximizable) {
  maximizable_ = maximizable;
  // Only a decorated window shows a maximize button; a frameless one offers it through its page, and its
  // flags stay as they are: replacing them would bring the window system's frame back.
  if (!decorated_) return;
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
  if (maximizable) flags |= Qt::WindowMaximizeButtonHint;
  if (QWindow* handle = windowHandle()) {
    handle->setFlags(flags);
  } else {
    setWindowFlags(flags);
  }
}

void WindowHost::set_min_inner(QSize size) {
  min_ = size;
  apply_size_limits();
}

void WindowHost::set_inner(QSize size) {
  if (restore_) restore_->inner = size;
  if (!resizable_) {  // lift the fixed size for the resize, then fix the new one
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  resize(size);
  apply_size_limits();
}

void WindowHost::center_on(const QScreen* screen) {
  if (!screen) return;
  if (restore_) restore_->centre = true;
  QRect area = screen->availableGeometry();
  QRect frame = frameGeometry();
  QPoint offset = pos() - frame.topLeft();  // the frame's own width, none when frameless
  // Not QRect::center(): its right edge is one pixel short, which put a window as large as the work area
  // one pixel off the screen.
  QPoint top_left(area.x() + (area.width() - frame.width()) / 2,
                  area.y() + (area.height() - frame.height()) / 2);
  move(top_left + offset);
}

void WindowHost::unmaximize() {
  if (!(windowState() & Qt::WindowMaximized)) return;
  restore_.emplace();
  restore_wait_->start();
  setWindowState(windowState() & ~Qt::WindowMaximized);
}

bool WindowHost::event(QEvent* event) {
  // The window system's own resize after unmaximizing is the window manager's restore: what the program
  // asked for since then is asked again, after the event (the move of the same restore comes with it).
  if (restore_ && event->type() == QEvent::Resize && event->spontaneous()) {
    Restore asked = *restore_;
    restore_.reset();
    restore_wait_->stop();
    QTimer::singleShot(0, this, [this, asked] {
      if (asked.inner) set_inner(*asked.inner);
      if (asked.centre) center_on(screen());
    });
  }
  return QWebEngineView::event(event);
}

// --- building

Result<std::shared_ptr<QtWindow>> build_qt_window(WebViewHost& app, QWebEngineProfile& profile,
                                                  const WindowSettings& s) {
  QUrl url(QString::fromStdString(s.url), QUrl::TolerantMode);
  if (!url.isValid() || url.isRelative()) return err("runtime error: invalid url: " + s.url);
  if (auto checked = check_size(s.width, s.height); !checked) return std::move(checked).take_error();
  if (auto checked = check_size(s.min_width, s.min_height); !checked) return std::move(checked).take_error();

  auto window = std::make_shared<QtWindow>(app, s.label);
  auto* host = new WindowHost(app, s.label, s.decorations);
  host->setAttribute(Qt::WA_DeleteOnClose);
  host->setWindowTitle(QString::fromStdString(s.title));

  QColor background = to_qcolor(s.background);
  QPalette palette = s.theme == Theme::Dark ? dark_palette(background) : host->palette();
  palette.setColor(QPalette::Window, background);
  host->setPalette(palette);
  host->setAutoFillBackground(true);

  auto* page = new Page(app, &profile, s.on_navigation, host);
  page->setBackgroundColor(to_qcolor(s.webview_background));
  // The entry point goes first, so the window's own script and the page's scripts find it.
  install_page_bridge(app, *page, window, s.label);
  if (!s.init_script.empty()) {
    QWebEngineScript script;
    script.setName(QStringLiteral("init"));
    script.setSourceCode(QString::fromStdString(s.init_script));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
  }
  if (s.on_new_window) {
    QObject::connect(page, &QWebEnginePage::newWindowRequested, page,
                     [&app, handler = s.on_new_window](QWebEngineNewWindowRequest& request) {
                       std::string target = request.requestedUrl().toString(QUrl::FullyEncoded).toStdString();
                       // Not adopting the request refuses the window.
                       app.guarded("the new-window handler", [&] { handler(target); });
                     });
  }
  host->setPage(page);

  // Created on the primary screen, where it is centred.
  const QScreen* screen = QGuiApplication::primaryScreen();
  host->resize(whole_logical_size(s.width, s.height, screen));
  host->set_min_inner(whole_logical_size(s.min_width, s.min_height, screen));
  host->set_resizable(s.resizable);
  host->set_maximizable(s.maximizable);
  if (s.center) host->center_on(screen);

  window->attach(host);
  page->load(url);
  host->show();
  host->raise();
  host->activateWindow();
  return window;
}

// --- QtWindow

Status QtWindow::with_host(const std::function<Status(WindowHost&)>& op) {
  return app_.on_gui([&]() -> Status {
    if (!host_) return err(kGone);
    return op(*host_);
  });
}

template <class T>
Result<T> QtWindow::query(const std::function<T(WindowHost&)>& op) {
  std::optional<T> out;
  Status done = app_.on_gui([&]() -> Status {
    if (!host_) return err(kGone);
    out.emplace(op(*host_));
    return {};
  });
  if (!done) return std::move(done).take_error();
  return std::move(*out);
}

Status QtWindow::load_url(const std::string& text) {
  QUrl url(QString::fromStdString(text), QUrl::TolerantMode);
  if (!url.isValid() || url.isRelative()) return err("runtime error: invalid url: " + text);
  return with_host([&](WindowHost& h) -> Status {
    h.page()->load(url);
    return {};
  });
}

Result<std::string> QtWindow::url() {
  return query<std::string>(
      [](WindowHost& h) { return h.page()->url().toString(QUrl::FullyEncoded).toStdString(); });
}

Result<bool> QtWindow::is_maximized() {
  return query<bool>([](WindowHost& h) { return h.isMaximized(); });
}

Result<bool> QtWindow::is_maximizable() {
  return query<bool>([](WindowHost& h) { return h.maximizable(); });
}

Result<std::optional<Monitor>> QtWindow::current_monitor() {
  return query<std::optional<Monitor>>([](WindowHost& h) -> std::optional<Monitor> {
    if (QScreen* screen = h.screen()) return monitor_of(*screen);
    return std::nullopt;
  });
}

Status QtWindow::maximize() {
  return with_host([](WindowHost& h) -> Status {
    h.setWindowState((h.windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
    return {};
  });
}

Status QtWindow::unmaximize() {
  return with_host([](WindowHost& h) -> Status {
    h.unmaximize();
    return {};
  });
}

Status QtWindow::minimize() {
  return with_host([](WindowHost& h) -> Status {
    h.setWindowState(h.windowState() | Qt::WindowMinimized);
    return {};
  });
}

Status QtWindow::unminimize() {
  return with_host([](WindowHost& h) -> Status {
    h.setWindowState(h.windowState() & ~Qt::WindowMinimized);
    return {};
  });
}

Status QtWindow::show() {
  return with_host([](WindowHost& h) -> Status {
    h.show();
    h.raise();
    return {};
  });
}

Status QtWindow::set_focus() {
  return with_host([](WindowHost& h) -> Status {
    h.raise();
    h.activateWindow();
    return {};
  });
}

Status QtWindow::close() {
  return with_host([](WindowHost& h) -> Status {
    h.close();
    return {};
  });
}

Status QtWindow::center() {
  return with_host([](WindowHost& h) -> Status {
    h.center_on(h.screen() ? h.screen() : QGuiApplication::primaryScreen());
    return {};
  });
}

Status QtWindow::set_resizable(bool resizable) {
  return with_host([&](WindowHost& h) -> Status {
    h.set_resizable(resizable);
    return {};
  });
}

Status QtWindow::set_maximizable(bool maximizable) {
  return with_host([&](WindowHost& h) -> Status {
    h.set_maximizable(maximizable);
    return {};
  });
}

Status QtWindow::set_min_inner_size(double width, double height) {
  if (auto checked = check_size(width, height); !checked) return checked;
  return with_host([&](WindowHost& h) -> Status {
    h.set_min_inner(whole_logical_size(width, height, h.screen()));
    return {};
  });
}

Status QtWindow::set_inner_size(double width, double height) {
  if (auto checked = check_size(width, height); !checked) return checked;
  return with_host([&](WindowHost& h) -> Status {
    h.set_inner(whole_logical_size(width, height, h.screen()));
    return {};
  });
}

Status QtWindow::start_dragging() {
  return with_host([](WindowHost& h) -> Status {
    QWindow* handle = h.windowHandle();
    if (!handle || !handle->startSystemMove())
      return err("runtime error: the window system did not start moving the window");
    return {};
  });
}

}  // namespace platform::qt
