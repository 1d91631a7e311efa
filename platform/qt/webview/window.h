#pragma once
// The window with its one web view, and the handle the program holds on it.

#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QTimer>
#include <QWebEngineView>

#include "platform/app.h"
#include "platform/qt/web_views.h"

class QScreen;
class QWebEngineProfile;

namespace platform::qt {

// The top-level widget: a web view whose page is the window's only content.
class WindowHost final : public QWebEngineView {
 public:
  // `decorated`: whether the window system draws a frame and title bar; fixed for the window's life.
  WindowHost(WebViewHost& app, std::string label, bool decorated);
  ~WindowHost() override;

  const std::string& label() const { return label_; }
  bool resizable() const { return resizable_; }
  bool maximizable() const { return maximizable_; }
  void set_resizable(bool resizable);
  void set_maximizable(bool maximizable);
  void set_min_inner(QSize size);
  void set_inner(QSize size);
  void center_on(const QScreen* screen);
  void unmaximize();

 protected:
  bool event(QEvent* event) override;

 private:
  void apply_size_limits();

  WebViewHost& app_;
  std::string label_;
  bool resizable_ = true;
  bool maximizable_ = true;
  const bool decorated_;
  QSize min_;

  // A window manager restores a maximized window to the geometry it had before, and may do so after the
  // program has already sized and centred it anew. What was asked for since unmaximizing is asked again
  // once the window manager's restore has arrived.
  struct Restore {
    std::optional<QSize> inner;
    bool centre = false;
  };
  std::optional<Restore> restore_;
  QTimer* restore_wait_ = nullptr;
};

class QtWindow final : public Window {
 public:
  QtWindow(WebViewHost& app, std::string label) : app_(app), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Status load_url(const std::string& url) override;
  Result<std::string> url() override;
  Result<bool> is_maximized() override;
  Result<bool> is_maximizable() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Status maximize() override;
  Status unmaximize() override;
  Status minimize() override;
  Status unminimize() override;
  Status show() override;
  Status set_focus() override;
  Status close() override;
  Status center() override;
  Status set_resizable(bool resizable) override;
  Status set_maximizable(bool maximizable) override;
  Status set_min_inner_size(double width, double height) override;
  Status set_inner_size(double width, double height) override;
  Status start_dragging() override;

  // Event-loop thread only.
  WindowHost* host() const { return host_.data(); }
  void attach(WindowHost* host) { host_ = host; }

 private:
  // Runs `op` with the live widget on the event-loop thread.
  Status with_host(const std::function<Status(WindowHost&)>& op);
  template <class T>
  Result<T> query(const std::function<T(WindowHost&)>& op);

  WebViewHost& app_;
  std::string label_;
  QPointer<WindowHost> host_;
};

// Event-loop thread: builds, shows and focuses a window with every setting applied; its page uses `profile`.
Result<std::shared_ptr<QtWindow>> build_qt_window(WebViewHost& app, QWebEngineProfile& profile,
                                                  const WindowSettings& settings);

// An error for a size in logical pixels that is no size Qt takes.
Status check_size(double width, double height);

}  // namespace platform::qt
