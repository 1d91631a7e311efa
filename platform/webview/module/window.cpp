#include "platform/webview/module/window.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWindow>

#include <algorithm>
#include <vector>

#include "platform/qt/image.h"
#include "platform/qt/monitor.h"
#include "platform/webview/module/page_bridge.h"

namespace platform::webview {

using qt::monitor_of;
using qt::whole_logical_size;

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

std::string text_of(const QUrl& url) {
  return url.toString(QUrl::FullyEncoded).toStdString();
}

bool same_origin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

// The page that asks the program before every main-frame navigation when the program decides them.
class Page final : public QWebEnginePage {
 public:
  Page(WebViewHost& host, QWebEngineProfile* profile, std::string label, bool asks, QObject* parent)
      : QWebEnginePage(profile, parent), host_(host), label_(std::move(label)), asks_(asks) {
    if (asks_) connect(this, &QWebEnginePage::urlChanged, this, &Page::on_url_changed);
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (!is_main_frame || !asks_) return true;
    bool allow = host_.navigation(label_, text_of(url));
    if (allow) allowed_ = url;
    return allow;
  }

 private:
  // The engine commits some documents without a request, so without asking first: a blank page
  // (about:blank, about:srcdoc). A main frame that reaches an origin the program did not allow is asked about
  // once it is there, and taken back to the page it showed when the program refuses it. Within an allowed
  // origin (a fragment, history.pushState) nothing is asked again.
  void on_url_changed(const QUrl& url) {
    if (url.isEmpty()) return;
    if (!allowed_.isEmpty() && same_origin(url, allowed_)) {
      shown_ = url;
      return;
    }
    if (host_.navigation(label_, text_of(url))) {
      allowed_ = shown_ = url;
      return;
    }
    if (!shown_.isEmpty()) load(shown_);
  }

  WebViewHost& host_;
  std::string label_;
  bool asks_;
  QUrl allowed_;  // the last address of the main frame that the program allowed
  QUrl shown_;    // the last address of the main frame within an allowed origin
};

// How long a restore from maximized may take the window manager; one that never answers leaves the
// program's own sizes in place.
constexpr int kRestoreWaitMs = 2000;

bool is_web_address(const QUrl& url) {
  return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

class OpenerProbe;

// The engine names no page with a request: the first main-frame request of a probe is told by its address,
// which the probe registers the moment it lets it go. The profile's interceptor, called on the event-loop
// thread for every request of every page, blocks it and tells the probe who asked.
class ProbeRequests final : public QWebEngineUrlRequestInterceptor {
 public:
  static ProbeRequests& of(QWebEngineProfile& profile) {
    auto* found = profile.findChild<ProbeRequests*>(QString(), Qt::FindDirectChildrenOnly);
    if (found) return *found;
    auto* made = new ProbeRequests(&profile);
    profile.setUrlRequestInterceptor(made);
    return *made;
  }

  void expect(const QUrl& url, OpenerProbe* probe) { waiting_.emplace_back(url, probe); }
  void forget(OpenerProbe* probe) {
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.second == probe; }),
                   waiting_.end());
  }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  explicit ProbeRequests(QObject* parent) : QWebEngineUrlRequestInterceptor(parent) {}
  std::vector<std::pair<QUrl, OpenerProbe*>> waiting_;
};

// Learns which document asked for a new window at a web address: the engine does not say, so the request is
// adopted by a page that is never shown, whose main frame's first request names its initiator (the origin of
// the document that asked, a frame's own) and is blocked. The program then decides; nothing is ever shown.
// A child of the page that asked, so it goes with it (before the profile both use).
class OpenerProbe final : public QWebEnginePage {
 public:
  using Done = std::function<void(const QUrl& url, const QUrl& opener)>;

  OpenerProbe(QWebEngineProfile* profile, QObject* parent, QUrl asked, Done done)
      : QWebEnginePage(profile, parent), requests_(ProbeRequests::of(*profile)), asked_(std::move(asked)),
        done_(std::move(done)) {
    // A popup that never goes anywhere names nobody.
    QTimer::singleShot(kProbeMs, this, [this] { finish(asked_, {}); });
  }
  ~OpenerProbe() override { requests_.forget(this); }

  void finish(const QUrl& url, const QUrl& opener) {
    if (!done_) return;
    requests_.forget(this);
    Done done = std::move(done_);
    done_ = nullptr;
    done(url, opener);
    deleteLater();
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    // Only the first web request of the main frame goes, to be seen and blocked.
    if (is_main_frame && done_ && is_web_address(url)) {
      requests_.expect(url, this);
      return true;
    }
    finish(asked_, {});
    return false;
  }

 private:
  static constexpr int kProbeMs = 5000;

  ProbeRequests& requests_;
  QUrl asked_;
  Done done_;
};

void ProbeRequests::interceptRequest(QWebEngineUrlRequestInfo& info) {
  if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame) return;
  auto found = std::find_if(waiting_.begin(), waiting_.end(),
                            [&](const auto& w) { return w.first == info.requestUrl(); });
  if (found == waiting_.end()) return;
  OpenerProbe* probe = found->second;
  waiting_.erase(found);
  info.block(true);
  probe->finish(info.requestUrl(), info.initiator());
}

void report_new_window(WebViewHost& host, QWebEnginePage& page, const std::string& label,
                       QWebEngineNewWindowRequest& request) {
  QUrl asked = request.requestedUrl();
  bool gesture = request.isUserInitiated();
  // Script without the user's click, and addresses that are no web page, open nothing whoever asks: the
  // program is told as it is.
  if (!gesture || !is_web_address(asked)) {
    host.new_window(label, NewWindowRequest{text_of(asked), {}, gesture});
    return;
  }
  auto* probe = new OpenerProbe(page.profile(), &page, asked, [&host, label](const QUrl& url, const QUrl& opener) {
    host.new_window(label, NewWindowRequest{text_of(url), opener.isEmpty() ? std::string() : text_of(opener), true});
  });
  request.openIn(probe);
}

}  // namespace

// --- WindowHost

WindowHost::WindowHost(std::string label, bool decorated,
                       std::function<void(const std::string&)> on_destroyed)
    : label_(std::move(label)),
      on_destroyed_(std::move(on_destroyed)),
      decorated_(decorated),
      restore_wait_(new QTimer(this)) {
  if (!decorated_) setWindowFlag(Qt::FramelessWindowHint);
  restore_wait_->setSingleShot(true);
  restore_wait_->setInterval(kRestoreWaitMs);
  connect(restore_wait_, &QTimer::timeout, this, [this] { restore_.reset(); });
}

WindowHost::~WindowHost() {
  // The page (a child) goes with the view, and with it its renderer.
  if (on_destroyed_) on_destroyed_(label_);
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

Result<WindowHost*> build_window(WebViewHost& host, QWebEngineProfile& profile,
                                 const protocol::WindowSetup& s,
                                 std::function<void(const std::string&)> on_destroyed) {
  QUrl url(QString::fromStdString(s.url), QUrl::TolerantMode);
  if (!url.isValid() || url.isRelative()) return err("runtime error: invalid url: " + s.url);
  if (auto checked = protocol::check_size(s.width, s.height); !checked)
    return std::move(checked).take_error();
  if (auto checked = protocol::check_size(s.min_width, s.min_height); !checked)
    return std::move(checked).take_error();

  auto* window = new WindowHost(s.label, s.decorations, std::move(on_destroyed));
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QString::fromStdString(s.title));
  // The program file's own icon, where the system gives program files one.
  if (const auto& icon = host.description().window_icon) window->setWindowIcon(qt::to_qicon(*icon));

  QColor background = to_qcolor(s.background);
  QPalette palette = s.theme == Theme::Dark ? dark_palette(background) : window->palette();
  palette.setColor(QPalette::Window, background);
  window->setPalette(palette);
  window->setAutoFillBackground(true);

  auto* page = new Page(host, &profile, s.label, s.asks_navigation, window);
  page->setBackgroundColor(to_qcolor(s.webview_background));
  // The entry point goes first, so the window's own script and the page's scripts find it.
  install_page_bridge(host, *page, s.label);
  if (!s.init_script.empty()) {
    QWebEngineScript script;
    script.setName(QStringLiteral("init"));
    script.setSourceCode(QString::fromStdString(s.init_script));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
  }
  // The new window is never shown: not adopting the request refuses it, and one adopted to learn who asked
  // is never shown.
  if (s.reports_new_windows) {
    QObject::connect(page, &QWebEnginePage::newWindowRequested, page,
                     [&host, page, label = s.label](QWebEngineNewWindowRequest& request) {
                       report_new_window(host, *page, label, request);
                     });
  }
  window->setPage(page);

  // Created on the primary screen, where it is centred.
  const QScreen* screen = QGuiApplication::primaryScreen();
  window->resize(whole_logical_size(s.width, s.height, screen));
  window->set_min_inner(whole_logical_size(s.min_width, s.min_height, screen));
  window->set_resizable(s.resizable);
  window->set_maximizable(s.maximizable);
  if (s.center) window->center_on(screen);

  page->load(url);
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

// --- operations

namespace {

using nlohmann::json;

Result<json> load_url(WindowHost& w, const std::string& text) {
  QUrl url(QString::fromStdString(text), QUrl::TolerantMode);
  if (!url.isValid() || url.isRelative()) return err("runtime error: invalid url: " + text);
  w.page()->load(url);
  return json(nullptr);
}

Result<json> set_size(WindowHost& w, const protocol::WindowOp& op) {
  if (auto checked = protocol::check_size(op.width, op.height); !checked)
    return std::move(checked).take_error();
  QSize size = whole_logical_size(op.width, op.height, w.screen());
  if (op.op == protocol::Op::SetMinInnerSize) {
    w.set_min_inner(size);
  } else {
    w.set_inner(size);
  }
  return json(nullptr);
}

Result<json> start_dragging(WindowHost& w) {
  QWindow* handle = w.windowHandle();
  if (!handle || !handle->startSystemMove())
    return err("runtime error: the window system did not start moving the window");
  return json(nullptr);
}

}  // namespace

Result<json> run_op(WindowHost& w, const protocol::WindowOp& op) {
  using protocol::Op;
  switch (op.op) {
    case Op::LoadUrl:
      return load_url(w, op.url);
    case Op::Url:
      return json(w.page()->url().toString(QUrl::FullyEncoded).toStdString());
    case Op::IsMaximized:
      return json(w.isMaximized());
    case Op::IsMaximizable:
      return json(w.maximizable());
    case Op::CurrentMonitor:
      return protocol::monitor_json(w.screen() ? std::optional<Monitor>(monitor_of(*w.screen()))
                                               : std::nullopt);
    case Op::Maximize:
      w.setWindowState((w.windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
      break;
    case Op::Unmaximize:
      w.unmaximize();
      break;
    case Op::Minimize:
      w.setWindowState(w.windowState() | Qt::WindowMinimized);
      break;
    case Op::Unminimize:
      w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
      break;
    case Op::Show:
      w.show();
      w.raise();
      break;
    case Op::SetFocus:
      w.raise();
      w.activateWindow();
      break;
    case Op::Close:
      w.close();
      break;
    case Op::Center:
      w.center_on(w.screen() ? w.screen() : QGuiApplication::primaryScreen());
      break;
    case Op::SetResizable:
      w.set_resizable(op.flag);
      break;
    case Op::SetMaximizable:
      w.set_maximizable(op.flag);
      break;
    case Op::SetMinInnerSize:
    case Op::SetInnerSize:
      return set_size(w, op);
    case Op::StartDragging:
      return start_dragging(w);
  }
  return json(nullptr);
}

}  // namespace platform::webview
