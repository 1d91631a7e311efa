#pragma once
// A window of the web-view process with its one web view, and the window operations the program asks for.

#include <optional>
#include <string>

#include <QTimer>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "platform/webview/web_views.h"

class QScreen;
class QWebEngineProfile;

namespace platform::webview {

// The top-level widget: a web view whose page is the window's only content.
class WindowHost final : public QWebEngineView {
 public:
  // `decorated`: whether the window system draws a frame and title bar; fixed for the window's life.
  // `on_destroyed` runs from the destructor.
  WindowHost(std::string label, bool decorated, std::function<void(const std::string&)> on_destroyed);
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

  std::string label_;
  std::function<void(const std::string&)> on_destroyed_;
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

// Builds, shows and focuses a window with every setting applied; its page uses `profile`. The window deletes
// itself when it is closed.
Result<WindowHost*> build_window(WebViewHost& host, QWebEngineProfile& profile,
                                 const protocol::WindowSetup& setup,
                                 std::function<void(const std::string&)> on_destroyed);

// One operation of the program on a live window: its value (null for none), or an error.
Result<nlohmann::json> run_op(WindowHost& window, const protocol::WindowOp& op);

}  // namespace platform::webview
