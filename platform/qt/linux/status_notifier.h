#pragma once
// The tray icon as today's desktops read it: a StatusNotifierItem on the session bus whose menu is
// exported as com.canonical.dbusmenu, registered with the StatusNotifierWatcher. It is our own exporter:
// Qt's turns every "&" into an access key and leaves "_" unescaped, toggles check marks itself on a
// click, names the item after the application, and grows with every menu it is given.
//
// Event-loop thread only. The tray host's calls arrive there too.

#include <functional>
#include <memory>
#include <string>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include "platform/app.h"

namespace platform::qt {

struct TrayHandlers {
  bool menu_on_left_click = true;
  std::function<void(const std::string& entry_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  std::function<void()> on_menu_opening;  // the host is about to show the menu
};

class StatusNotifierItem {
 public:
  // True when a StatusNotifierWatcher that knows a tray host answers on `bus`; waits at most `timeout_ms`.
  static bool host_available(const QDBusConnection& bus, int timeout_ms);
  // The question that asks it, for asking without waiting. It never starts a watcher that isn't running.
  static QDBusMessage host_query();

  // Exports the item and its menu on `bus` and registers it with the watcher. `handlers` run on the
  // event-loop thread. An error when the bus refuses the objects.
  static Result<std::unique_ptr<StatusNotifierItem>> publish(QDBusConnection bus, const std::string& id,
                                                             const std::string& title,
                                                             std::shared_ptr<const TrayHandlers> handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Asks the watcher now on the bus to list the item (again, after a watcher restarted).
  void register_with_watcher();

  // Checked images only.
  void set_image(const Image& image);
  void set_tooltip(const std::string& tooltip);
  void set_menu(const Menu& menu);

 private:
  struct State;
  explicit StatusNotifierItem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::qt
