/*
 * Shows the program's tray icon on the event-loop thread and lets any thread change it.
 * create_qt_tray checks the image, builds a QtTray on the GUI thread, and returns a QtTrayIcon
 * that holds only a QPointer to it. Each setter therefore runs through app.gui().run and reports
 * an error once the tray is gone. QtTray keeps the last image, tooltip and menu and pushes them to
 * whichever display is live: a StatusNotifierItem published on the session bus when a tray host
 * answers, otherwise a QSystemTrayIcon with a QMenu. TrayHostMonitor watches the bus so that the
 * legacy icon can give way to an item when a host appears later.
 */
#include "platform/qt/tray.h"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

#include "platform/qt/application.h"
#include "platform/qt/status_notifier.h"
#include "platform/qt/status_notifier_types.h"

namespace platform::qt {

namespace {

// How long start-up waits for a StatusNotifierWatcher to say whether a tray host is there.
constexpr int kHostQueryTimeoutMs = 2000;

// A label as QMenu shows it as given: "&" would mark an access key and a tab would start a shortcut column.
QString plain_label(const std::string& label) {
  // Example: "Save & Quit\tCtrl" becomes "Save && Quit Ctrl", which the menu shows as Save & Quit
  // Ctrl.
  return QString::fromStdString(label)
      .replace(QLatin1Char('&'), QLatin1String("&&"))
      .replace(QLatin1Char('\t'), QLatin1Char(' '));
}

// Every mapped reason is reported as a button release; a single left click and a double click both
// use the left button, and Unknown gives no event.
std::optional<TrayIconEvent> icon_event(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      return TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up};
    case QSystemTrayIcon::Context:
      return TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Up};
    case QSystemTrayIcon::MiddleClick:
      return TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up};
    case QSystemTrayIcon::DoubleClick:
      return TrayIconEvent{TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up};
    case QSystemTrayIcon::Unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Calls `changed` when a StatusNotifierWatcher appears on the bus or its tray host registers.
class TrayHostMonitor final : public QObject {
  Q_OBJECT

 public:
  // Two sources call `changed`: the watcher service registering on the bus, and that watcher's
  // StatusNotifierHostRegistered signal. The string SLOT connection needs Q_OBJECT and the
  // tray.moc include at the end of the file.
  TrayHostMonitor(QDBusConnection bus, std::function<void()> changed)
      : bus_(std::move(bus)), changed_(std::move(changed)) {
    auto* watcher =
        new QDBusServiceWatcher(sni::kWatcherService, bus_, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { changed_(); });
    bus_.connect(sni::kWatcherService, sni::kWatcherPath, sni::kWatcherService,
                 QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(host_registered()));
  }
  // Undoes the bus connection made in the constructor, using the same service, path, interface,
  // signal name and slot.
  ~TrayHostMonitor() override {
    bus_.disconnect(sni::kWatcherService, sni::kWatcherPath, sni::kWatcherService,
                    QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(host_registered()));
  }

 private slots:
  void host_registered() { changed_(); }

 private:
  QDBusConnection bus_;
  std::function<void()> changed_;
};

// The one tray icon on the event-loop thread: what the program last set, shown as a StatusNotifierItem
// when the desktop has a tray host on the session bus, else by QSystemTrayIcon (XEmbed) until such a host
// appears.
class QtTray final : public QObject {
 public:
  QtTray(QtApp& app, TrayIconSettings settings, std::string title)
      : id_(std::move(settings.id)),
        title_(std::move(title)),
        image_(std::move(settings.image)),
        tooltip_(std::move(settings.tooltip)),
        bus_(QDBusConnection::sessionBus()) {
    // Assembled completely before being stored as a pointer to const, so the published item and
    // the legacy icon share one unchanging set of handlers.
    auto handlers = std::make_shared<TrayHandlers>();
    handlers->menu_on_left_click = settings.menu_on_left_click;
    if (settings.on_menu_event)
      handlers->on_menu_event = [&app, handler = std::move(settings.on_menu_event)](const std::string& id) {
        // Each program handler runs through app.guarded under the name given here.
        app.guarded("the tray menu handler", [&] { handler(id); });
      };
    if (settings.on_icon_event)
      handlers->on_icon_event = [&app, handler = std::move(settings.on_icon_event)](const TrayIconEvent& e) {
        app.guarded("the tray icon handler", [&] { handler(e); });
      };
    handlers_ = std::move(handlers);
  }

  // QSystemTrayIcon does not take ownership of its context menu, so the menu is deleted here by
  // hand; the icon and the monitor are children and go with this object.
  ~QtTray() override { delete legacy_menu_.data(); }

  void start() {
    if (bus_.isConnected()) {
      // Watching first, so a host that registers while we look is not missed.
      (new TrayHostMonitor(bus_, [this] { host_changed(); }))->setParent(this);
      // host_available can block for up to 2000 ms; a missing host or a failed publish both fall
      // through to the legacy icon, which host_changed may replace later.
      if (StatusNotifierItem::host_available(bus_, kHostQueryTimeoutMs) && publish()) return;
    }
    show_legacy();
  }

  void set_image(const Image& image) {
    // Each setter stores the value first, so a display created later by publish or show_legacy
    // starts from it.
    image_ = image;
    if (status_item_) status_item_->set_image(image_);
    if (legacy_) legacy_->setIcon(to_qicon(image_));
  }

  void set_tooltip(const std::string& tooltip) {
    tooltip_ = tooltip;
    if (status_item_) status_item_->set_tooltip(tooltip_);
    if (legacy_) legacy_->setToolTip(QString::fromStdString(tooltip_));
  }

  void set_menu(const Menu& menu) {
    menu_ = menu;
    if (status_item_) status_item_->set_menu(menu_);
    // The legacy menu is rebuilt whole, because its actions capture each entry's id and checked
    // state when they are built.
    if (legacy_) build_legacy_menu();
  }

 private:
  bool publish() {
    // The item is created with only id, title and handlers, so the stored image, tooltip and menu
    // are applied right after.
    auto item = StatusNotifierItem::publish(bus_, id_, title_, handlers_);
    if (!item) return false;
    status_item_ = std::move(*item);
    status_item_->set_image(image_);
    status_item_->set_tooltip(tooltip_);
    status_item_->set_menu(menu_);
    return true;
  }

  // A watcher appeared or got a host: an item already out registers again (a restarted watcher has
  // forgotten it); the legacy icon gives way to an item once a host is there.
  void host_changed() {
    // A watcher that restarted has forgotten the existing item, so the item registers again; no
    // host query is needed.
    if (status_item_) return status_item_->register_with_watcher();
    // At most one query is in flight; changes signalled meanwhile are covered by the answer to the
    // pending one.
    if (host_query_) return;
    host_query_ = new QDBusPendingCallWatcher(
        bus_.asyncCall(StatusNotifierItem::host_query(), kHostQueryTimeoutMs), this);
    connect(host_query_, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* query) {
      // The reply is taken before deleteLater, and host_query_ is cleared so that the next change
      // can ask again.
      QDBusPendingReply<QDBusVariant> reply = *query;
      query->deleteLater();
      host_query_ = nullptr;
      // The legacy icon stays unless there is still no item, the query succeeded, its value says a
      // host is registered and publishing works.
      if (status_item_ || reply.isError() || !reply.value().variant().toBool() || !publish()) return;
      // Deleting through the QPointers leaves them null, so the setters and the destructor stop
      // touching the legacy icon and its menu.
      delete legacy_menu_.data();
      delete legacy_.data();
    });
  }

  void show_legacy() {
    // Parented to the tray, so it is deleted along with it.
    auto* icon = new QSystemTrayIcon(to_qicon(image_), this);
    icon->setToolTip(QString::fromStdString(tooltip_));
    connect(icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // The context menu opens on a right click by itself; on a left click only when asked to.
      if (reason == QSystemTrayIcon::Trigger && handlers_->menu_on_left_click && legacy_menu_)
        legacy_menu_->popup(QCursor::pos());
      auto event = icon_event(reason);
      if (event && handlers_->on_icon_event) handlers_->on_icon_event(*event);
    });
    legacy_ = icon;
    build_legacy_menu();
    icon->show();
  }

  void build_legacy_menu() {
    // Has no parent; it becomes the context menu before the old menu is deleted, so the icon never
    // refers to a deleted menu.
    auto* built = new QMenu;
    for (const auto& entry : menu_.entries) {
      if (entry.kind == MenuEntry::Kind::Separator) {
        built->addSeparator();
        continue;
      }
      QAction* action = built->addAction(plain_label(entry.label));
      action->setEnabled(entry.enabled);
      // A check entry never shows an image; an image is applied only to an ordinary item.
      if (entry.kind == MenuEntry::Kind::Check) {
        action->setCheckable(true);
        action->setChecked(entry.checked);
      } else if (entry.image) {
        action->setIcon(to_qicon(*entry.image));
      }
      // The id and checked value are copied in because menu_ may be replaced before the action
      // fires.
      connect(action, &QAction::triggered, this, [this, action, checked = entry.checked, id = entry.id] {
        action->setChecked(checked);  // the mark shows what the program last set, not the click
        if (handlers_->on_menu_event) handlers_->on_menu_event(id);
      });
    }
    legacy_->setContextMenu(built);
    delete legacy_menu_.data();
    legacy_menu_ = built;
  }

  std::string id_;
  std::string title_;
  // Shared with the published StatusNotifierItem, which calls the same handlers.
  std::shared_ptr<const TrayHandlers> handlers_;
  Image image_;
  std::string tooltip_;
  Menu menu_;

  QDBusConnection bus_;
  // Non-null only while a host query is in flight; the watcher is a child of this object and is
  // cleared when its answer arrives.
  QDBusPendingCallWatcher* host_query_ = nullptr;
  std::unique_ptr<StatusNotifierItem> status_item_;
  QPointer<QSystemTrayIcon> legacy_;
  QPointer<QMenu> legacy_menu_;
};

namespace {

// The handle the program keeps; it may be used and destroyed on any thread, while the QtTray it
// points to lives only on the event-loop thread.
class QtTrayIcon final : public TrayIcon {
 public:
  QtTrayIcon(QtApp& app, QPointer<QtTray> tray) : app_(app), tray_(std::move(tray)) {}

  ~QtTrayIcon() override {
    // The QPointer is copied into the job, so the check whether the tray still exists happens when
    // it runs; deleting a null pointer does nothing.
    auto remove = [tray = tray_] { delete tray.data(); };
    // After the loop ended the application's shut-down removes it.
    if (GuiThread::is_current()) {
      remove();
    } else {
      app_.gui().post(remove);
    }
  }

  Status set_image(const Image& image) override {
    // Images are checked on the calling thread, before anything is sent to the event loop.
    if (auto ok = check_image(image); !ok) return ok;
    return with_tray([&](QtTray& tray) { tray.set_image(image); });
  }

  Status set_tooltip(const std::string& tooltip) override {
    return with_tray([&](QtTray& tray) { tray.set_tooltip(tooltip); });
  }

  Status set_menu(const Menu& menu) override {
    // Every entry image is checked first, so a menu with one bad image changes nothing.
    for (const auto& entry : menu.entries)
      if (entry.image)
        if (auto ok = check_image(*entry.image); !ok) return ok;
    return with_tray([&](QtTray& tray) { tray.set_menu(menu); });
  }

 private:
  // Once the event loop has ended the icon has gone with it, and nothing is left to draw.
  Status with_tray(const std::function<void(QtTray&)>& op) {
    Status result;
    // The job reports a tray that no longer exists through result, which is returned once run has
    // come back.
    app_.gui().run([&] {
      if (tray_) {
        op(*tray_);
      } else {
        result = err("runtime error: the tray icon no longer exists");
      }
    });
    return result;
  }

  QtApp& app_;
  QPointer<QtTray> tray_;
};

}  // namespace

Status check_image(const Image& image) {
  // Each side must be 1 to 4096 pixels and rgba exactly width*height*4 bytes; for example 16 x 16
  // needs 1024 bytes, and 16 x 16 with 1000 bytes is refused.
  std::uint64_t needed = std::uint64_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
      needed != image.rgba.size())
    return err("invalid image: " + std::to_string(image.width) + " x " + std::to_string(image.height) +
               " pixels need " + std::to_string(needed) + " bytes of RGBA, got " +
               std::to_string(image.rgba.size()));
  return {};
}

Result<Image> decode_png_bytes(const std::vector<std::uint8_t>& png) {
  QImage decoded;
  // An empty buffer is refused before Qt sees it, and only the PNG format is tried.
  if (png.empty() || !decoded.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"))
    return err("the image is not a PNG image that can be decoded");
  // Converted to 4-byte RGBA, then copied one scan line at a time, width*4 bytes per row, into a
  // tightly packed buffer.
  decoded = decoded.convertToFormat(QImage::Format_RGBA8888);
  Image image;
  image.width = static_cast<std::uint32_t>(decoded.width());
  image.height = static_cast<std::uint32_t>(decoded.height());
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  for (int y = 0; y < decoded.height(); ++y) {
    const uchar* row = decoded.constScanLine(y);
    std::copy(row, row + std::size_t{image.width} * 4, image.rgba.begin() + std::size_t{image.width} * 4 * y);
  }
  return image;
}

Result<std::shared_ptr<TrayIcon>> create_qt_tray(QtApp& app, TrayIconSettings settings) {
  // The image is checked on the calling thread; the title is the configured product name, else the
  // product's own name.
  if (auto ok = check_image(settings.image); !ok) return std::move(ok).take_error();
  const auto& config = app.context().config;
  std::string title = config.product_name.value_or(app.context().product.name);
  QPointer<QtTray> tray;
  // on_gui runs the build on the event-loop thread and waits, so `tray` is set before it is read
  // below; tracking the tray lets the application's shut-down remove it.
  auto created = app.on_gui([&]() -> Status {
    auto* built = new QtTray(app, std::move(settings), std::move(title));
    app.track(built);
    built->start();
    tray = built;
    return {};
  });
  if (!created) return std::move(created).take_error();
  // The handle holds only a QPointer, so once the tray is gone its setters report an error instead
  // of using it.
  return std::shared_ptr<TrayIcon>(std::make_shared<QtTrayIcon>(app, tray));
}

}  // namespace platform::qt

#include "tray.moc"
