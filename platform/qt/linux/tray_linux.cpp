#include "platform/qt/tray.h"

#include <QAction>
#include <QBuffer>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <qpa/qplatformnativeinterface.h>

#include <mutex>
#include <optional>

#include "platform/qt/linux/status_notifier.h"
#include "platform/qt/linux/status_notifier_types.h"
#include "platform/qt/qt_app.h"

namespace platform::qt {

namespace {

// How long start-up waits for a StatusNotifierWatcher to say whether a tray host is there.
constexpr int kHostQueryTimeoutMs = 2000;

// A label as QMenu shows it as given: "&" would mark an access key and a tab would start a shortcut column.
QString plain_label(const std::string& label) {
  return QString::fromStdString(label)
      .replace(QLatin1Char('&'), QLatin1String("&&"))
      .replace(QLatin1Char('\t'), QLatin1Char(' '));
}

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

// Calls `changed` when a StatusNotifierWatcher appears or leaves the bus, or a tray host registers or leaves
// it; and, on X11, when a system tray (XEmbed) appears or leaves the display.
class TrayHostMonitor final : public QObject {
  Q_OBJECT

 public:
  TrayHostMonitor(QDBusConnection bus, std::function<void()> changed)
      : bus_(std::move(bus)), changed_(std::move(changed)) {
    if (bus_.isConnected()) {
      auto* watcher = new QDBusServiceWatcher(sni::kWatcherService, bus_, QDBusServiceWatcher::WatchForOwnerChange,
                                              this);
      connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { changed_(); });
      for (const char* name : kHostSignals)
        bus_.connect(sni::kWatcherService, sni::kWatcherPath, sni::kWatcherService, QLatin1String(name), this,
                     SLOT(host_changed()));
    }
    // Only X11's native interface has the signal; elsewhere there is no XEmbed tray to watch.
    if (is_x11())
      connect(QGuiApplication::platformNativeInterface(), SIGNAL(systemTrayWindowChanged(QScreen*)), this,
              SLOT(host_changed()));
  }
  ~TrayHostMonitor() override {
    if (bus_.isConnected())
      for (const char* name : kHostSignals)
        bus_.disconnect(sni::kWatcherService, sni::kWatcherPath, sni::kWatcherService, QLatin1String(name), this,
                        SLOT(host_changed()));
  }

  static bool is_x11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

 private slots:
  void host_changed() { changed_(); }

 private:
  static constexpr const char* kHostSignals[] = {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"};
  QDBusConnection bus_;
  std::function<void()> changed_;
};

// The one tray icon on the event-loop thread: what the program last set, shown as a StatusNotifierItem
// while the desktop has a tray host on the session bus, else by QSystemTrayIcon in the X display's system
// tray (XEmbed), switching whenever the host comes or goes.
class QtTray final : public QObject {
 public:
  QtTray(QtApp& app, TrayIconSettings settings, std::string title)
      : id_(std::move(settings.id)),
        title_(std::move(title)),
        image_(std::move(settings.image)),
        tooltip_(std::move(settings.tooltip)),
        bus_(QDBusConnection::sessionBus()) {
    auto handlers = std::make_shared<TrayHandlers>();
    handlers->menu_on_left_click = settings.menu_on_left_click;
    if (settings.on_menu_event)
      handlers->on_menu_event = [&app, handler = std::move(settings.on_menu_event)](const std::string& id) {
        app.guarded("the tray menu handler", [&] { handler(id); });
      };
    if (settings.on_icon_event)
      handlers->on_icon_event = [&app, handler = std::move(settings.on_icon_event)](const TrayIconEvent& e) {
        app.guarded("the tray icon handler", [&] { handler(e); });
      };
    if (settings.on_menu_opening)
      handlers->on_menu_opening = [&app, handler = std::move(settings.on_menu_opening)] {
        app.guarded("the tray menu handler", [&] { handler(); });
      };
    if (settings.on_host_change)
      on_host_change_ = [&app, handler = std::move(settings.on_host_change)](const std::string& what) {
        app.guarded("the tray host handler", [&] { handler(what); });
      };
    handlers_ = std::move(handlers);
  }

  ~QtTray() override {
    delete legacy_.data();
    delete legacy_menu_.data();
  }

  void start() {
    // Watching first, so a host that comes or goes while we look is not missed.
    (new TrayHostMonitor(bus_, [this] { host_changed(); }))->setParent(this);
    if (StatusNotifierItem::host_available(bus_, kHostQueryTimeoutMs) && publish()) return;
    show_legacy();
  }

  // What is already shown is left as it is: a host re-reads only on a signal that something changed.
  void set_image(const Image& image) {
    if (image == image_) return;
    image_ = image;
    if (status_item_) status_item_->set_image(image_);
    if (legacy_) legacy_->setIcon(to_qicon(image_));
  }

  void set_tooltip(const std::string& tooltip) {
    if (tooltip == tooltip_) return;
    tooltip_ = tooltip;
    if (status_item_) status_item_->set_tooltip(tooltip_);
    if (legacy_) legacy_->setToolTip(plain_tooltip(tooltip_));
  }

  void set_menu(const Menu& menu) {
    if (menu == menu_) return;
    menu_ = menu;
    if (status_item_) status_item_->set_menu(menu_);
    if (legacy_menu_) fill_legacy_menu();
  }

 private:
  enum class Shown { Nowhere, StatusNotifier, XEmbed };

  bool publish() {
    auto item = StatusNotifierItem::publish(bus_, id_, title_, handlers_);
    if (!item) return false;
    status_item_ = std::move(*item);
    status_item_->set_image(image_);
    status_item_->set_tooltip(tooltip_);
    status_item_->set_menu(menu_);
    shown(Shown::StatusNotifier);
    return true;
  }

  // Something changed on the bus or the display: asks the watcher whether a tray host is there, and moves the
  // icon to it or away from it. An item already out registers again (a restarted watcher has forgotten it).
  void host_changed() {
    if (!status_item_ && legacy_) note_xembed();
    if (!bus_.isConnected()) return;
    if (host_query_) {
      ask_again_ = true;  // the answer on its way may predate this change
      return;
    }
    ask_again_ = false;
    host_query_ = new QDBusPendingCallWatcher(
        bus_.asyncCall(StatusNotifierItem::host_query(), kHostQueryTimeoutMs), this);
    connect(host_query_, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* query) {
      QDBusPendingReply<QDBusVariant> reply = *query;
      query->deleteLater();
      host_query_ = nullptr;
      bool host = !reply.isError() && reply.value().variant().toBool();
      if (host && status_item_) {
        status_item_->register_with_watcher();
      } else if (host) {
        if (publish()) drop_legacy();
      } else if (status_item_) {
        status_item_.reset();
        show_legacy();
      }
      if (ask_again_) host_changed();
    });
  }

  // Without a StatusNotifierItem host: the XEmbed icon on X11 (it shows once the display has a system tray);
  // elsewhere there is none. The menu is kept for it either way.
  void show_legacy() {
    if (!legacy_menu_) {
      legacy_menu_ = new QMenu;
      connect(legacy_menu_, &QMenu::aboutToShow, this, [this] {
        if (handlers_->on_menu_opening) handlers_->on_menu_opening();
      });
      fill_legacy_menu();
    }
    // Made only now: Qt's own QSystemTrayIcon takes the D-Bus tray instead of XEmbed when it first finds a
    // tray host there. Away from X11 it would only warn.
    if (!legacy_ && TrayHostMonitor::is_x11()) {
      auto* icon = new QSystemTrayIcon(to_qicon(image_), this);
      icon->setToolTip(plain_tooltip(tooltip_));
      icon->setContextMenu(legacy_menu_);
      connect(icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The context menu opens on a right click by itself; on a left click only when asked to.
        if (reason == QSystemTrayIcon::Trigger && handlers_->menu_on_left_click && legacy_menu_)
          legacy_menu_->popup(QCursor::pos());
        auto event = icon_event(reason);
        if (event && handlers_->on_icon_event) handlers_->on_icon_event(*event);
      });
      legacy_ = icon;
      icon->show();
    }
    note_xembed();
  }

  void drop_legacy() {
    delete legacy_.data();
    delete legacy_menu_.data();
  }

  void note_xembed() {
    shown(legacy_ && QSystemTrayIcon::isSystemTrayAvailable() ? Shown::XEmbed : Shown::Nowhere);
  }

  // Says where the icon shows when that changes; the usual start, on a StatusNotifierItem host, says nothing.
  void shown(Shown now) {
    bool first = !shown_known_;
    if (!first && now == shown_) return;
    shown_known_ = true;
    shown_ = now;
    if (!on_host_change_ || (first && now == Shown::StatusNotifier)) return;
    switch (now) {
      case Shown::StatusNotifier:
        return on_host_change_("tray icon shown by the desktop's StatusNotifierItem host");
      case Shown::XEmbed:
        return on_host_change_("tray icon shown in the X display's system tray (XEmbed)");
      case Shown::Nowhere:
        break;
    }
    std::string why;
    if (!bus_.isConnected()) {
      why = "the session bus can't be reached (" + bus_.lastError().message().toStdString() + ")";
    } else {
      why = "no StatusNotifierItem host answers on the session bus";
    }
    why += TrayHostMonitor::is_x11() ? " and the X display has no system tray"
                                     : " (away from X11 that is the only kind of tray)";
    on_host_change_("no tray host: " + why + "; the tray icon shows once a panel with a tray starts");
  }

  // Redrawn in place, entry by entry, so a menu open on the screen stays open (on X11, removing an entry of
  // an open menu closes it) and a click lands on the entry now shown where it is made. Entries beyond the
  // new menu's are hidden, to serve a longer menu later.
  void fill_legacy_menu() {
    QList<QAction*> actions = legacy_menu_->actions();
    for (qsizetype i = static_cast<qsizetype>(menu_.entries.size()); i < actions.size(); ++i) {
      actions[i]->disconnect(this);
      actions[i]->setVisible(false);
    }
    for (std::size_t i = 0; i < menu_.entries.size(); ++i) {
      const MenuEntry& entry = menu_.entries[i];
      QAction* action = static_cast<qsizetype>(i) < actions.size() ? actions[static_cast<qsizetype>(i)]
                                                                   : legacy_menu_->addAction(QString());
      bool separator = entry.kind == MenuEntry::Kind::Separator;
      bool check = entry.kind == MenuEntry::Kind::Check;
      action->disconnect(this);
      action->setVisible(true);
      action->setSeparator(separator);
      action->setText(separator ? QString() : plain_label(entry.label));
      action->setEnabled(separator || entry.enabled);
      action->setCheckable(check);
      action->setChecked(check && entry.checked);
      action->setIcon(!separator && !check && entry.image ? to_qicon(*entry.image) : QIcon());
      if (separator) continue;
      connect(action, &QAction::triggered, this, [this, action, checked = entry.checked, id = entry.id] {
        action->setChecked(checked);  // the mark shows what the program last set, not the click
        if (handlers_->on_menu_event) handlers_->on_menu_event(id);
      });
    }
  }

  std::string id_;
  std::string title_;
  std::shared_ptr<const TrayHandlers> handlers_;
  std::function<void(const std::string&)> on_host_change_;
  Image image_;
  std::string tooltip_;
  Menu menu_;

  QDBusConnection bus_;
  QDBusPendingCallWatcher* host_query_ = nullptr;
  bool ask_again_ = false;
  std::unique_ptr<StatusNotifierItem> status_item_;
  QPointer<QSystemTrayIcon> legacy_;
  QPointer<QMenu> legacy_menu_;
  Shown shown_ = Shown::Nowhere;
  bool shown_known_ = false;
};

namespace {

// What the program set that the event loop has not drawn yet: the latest of each, drawn together in one turn
// of the loop, so a state costs the loop one wake-up and the caller none, and a burst while the loop is busy
// is drawn once, as it stands at the end.
struct Undrawn {
  std::mutex mutex;
  std::optional<Image> image;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  bool queued = false;  // a turn of the loop that draws them is on its way
};

// Event-loop thread: draws what is waiting, in the order image, tooltip, menu.
void draw(Undrawn& undrawn, QtTray* tray) {
  std::optional<Image> image;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  {
    std::lock_guard lock(undrawn.mutex);
    image.swap(undrawn.image);
    tooltip.swap(undrawn.tooltip);
    menu.swap(undrawn.menu);
    undrawn.queued = false;
  }
  if (!tray) return;  // gone with the event loop
  if (image) tray->set_image(*image);
  if (tooltip) tray->set_tooltip(*tooltip);
  if (menu) tray->set_menu(*menu);
}

class QtTrayIcon final : public TrayIcon {
 public:
  QtTrayIcon(QtApp& app, QPointer<QtTray> tray) : app_(app), tray_(std::move(tray)) {}

  ~QtTrayIcon() override {
    auto remove = [tray = tray_] { delete tray.data(); };
    // After the loop ended the application's shut-down removes it.
    if (GuiThread::is_current()) {
      remove();
    } else {
      app_.gui().post(remove);
    }
  }

  Status set_image(const Image& image) override {
    if (auto ok = check_image(image); !ok) return ok;
    return later([&](Undrawn& undrawn) { undrawn.image = image; });
  }

  Status set_tooltip(const std::string& tooltip) override {
    return later([&](Undrawn& undrawn) { undrawn.tooltip = tooltip; });
  }

  Status set_menu(const Menu& menu) override {
    for (const auto& entry : menu.entries)
      if (entry.image)
        if (auto ok = check_image(*entry.image); !ok) return ok;
    return later([&](Undrawn& undrawn) { undrawn.menu = menu; });
  }

 private:
  // On the event-loop thread drawn at once (after anything still waiting, which it replaces); from another
  // thread left for the loop without waiting for it. Once the loop has ended nothing is drawn.
  Status later(const std::function<void(Undrawn&)>& change) {
    bool queue = false;
    {
      std::lock_guard lock(undrawn_->mutex);
      change(*undrawn_);
      queue = !undrawn_->queued;
      undrawn_->queued = true;
    }
    if (GuiThread::is_current()) {
      app_.gui().run([&] { draw(*undrawn_, tray_.data()); });
    } else if (queue && !app_.gui().post([undrawn = undrawn_, tray = tray_] { draw(*undrawn, tray.data()); })) {
      std::lock_guard lock(undrawn_->mutex);
      undrawn_->queued = false;
    }
    return {};
  }

  QtApp& app_;
  QPointer<QtTray> tray_;
  std::shared_ptr<Undrawn> undrawn_ = std::make_shared<Undrawn>();
};

}  // namespace

Result<Image> decode_png_bytes(const std::vector<std::uint8_t>& png) {
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(png.data()),
                                             static_cast<qsizetype>(png.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "png");
  // Qt's own PNG reader: Qt would otherwise load every image-format plugin (SVG, JPEG... and their libraries)
  // to ask each whether it reads PNG, which the tray program would then carry from its start on.
  reader.setAutoDetectImageFormat(false);
  QImage decoded = reader.read();
  if (decoded.isNull()) return err("the image is not a PNG image that can be decoded");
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

QString plain_tooltip(const std::string& tooltip) {
  QString text = QString::fromStdString(tooltip);
  if (!Qt::mightBeRichText(text)) return text;
  return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}

Result<std::shared_ptr<TrayIcon>> create_qt_tray(QtApp& app, TrayIconSettings settings) {
  if (auto ok = check_image(settings.image); !ok) return std::move(ok).take_error();
  std::string title = app.description().name;
  QPointer<QtTray> tray;
  auto created = app.on_gui([&]() -> Status {
    auto* built = new QtTray(app, std::move(settings), std::move(title));
    app.track(built);
    built->start();
    tray = built;
    return {};
  });
  if (!created) return std::move(created).take_error();
  return std::shared_ptr<TrayIcon>(std::make_shared<QtTrayIcon>(app, tray));
}

}  // namespace platform::qt

#include "tray_linux.moc"
