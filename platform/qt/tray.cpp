#include "platform/qt/tray.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

#include "platform/qt/application.h"

namespace platform::qt {

namespace {

// Widgets of one icon; touched on the event-loop thread only.
struct TrayWidgets {
  QPointer<QSystemTrayIcon> icon;
  QPointer<QMenu> menu;
};

struct TrayHandlers {
  bool menu_on_left_click = true;
  std::function<void(const std::string&)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

QIcon to_qicon(const Image& image) {
  return QIcon(QPixmap::fromImage(to_qimage(image)));
}

// Menu texts are shown as given: "&" would otherwise mark a keyboard accelerator.
QString plain_label(const std::string& label) {
  return QString::fromStdString(label).replace(QLatin1Char('&'), QLatin1String("&&"));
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

class QtTrayIcon final : public TrayIcon {
 public:
  QtTrayIcon(QtApp& app, std::shared_ptr<TrayWidgets> widgets, std::shared_ptr<TrayHandlers> handlers)
      : app_(app), widgets_(std::move(widgets)), handlers_(std::move(handlers)) {}

  ~QtTrayIcon() override {
    auto remove = [widgets = widgets_] {
      delete widgets->menu.data();
      delete widgets->icon.data();
    };
    // After the loop ended the application's shut-down removes them.
    if (GuiThread::is_current()) {
      remove();
    } else {
      app_.gui().post(remove);
    }
  }

  Status set_image(const Image& image) override {
    if (auto ok = check_image(image); !ok) return ok;
    return with_icon([&](QSystemTrayIcon& icon) { icon.setIcon(to_qicon(image)); });
  }

  Status set_tooltip(const std::string& tooltip) override {
    return with_icon([&](QSystemTrayIcon& icon) { icon.setToolTip(QString::fromStdString(tooltip)); });
  }

  Status set_menu(const Menu& menu) override {
    for (const auto& entry : menu.entries)
      if (entry.image)
        if (auto ok = check_image(*entry.image); !ok) return ok;
    return with_icon([&](QSystemTrayIcon& icon) {
      auto* built = new QMenu;
      for (const auto& entry : menu.entries) {
        if (entry.kind == MenuEntry::Kind::Separator) {
          built->addSeparator();
          continue;
        }
        QAction* action = built->addAction(plain_label(entry.label));
        action->setData(QString::fromStdString(entry.id));
        action->setEnabled(entry.enabled);
        if (entry.kind == MenuEntry::Kind::Check) {
          action->setCheckable(true);
          action->setChecked(entry.checked);
        } else if (entry.image) {
          action->setIcon(to_qicon(*entry.image));
        }
        QObject::connect(action, &QAction::triggered, action,
                         [app = &app_, handlers = handlers_, id = entry.id] {
                           if (handlers->on_menu_event)
                             app->guarded("the tray menu handler", [&] { handlers->on_menu_event(id); });
                         });
      }
      app_.track(built);
      icon.setContextMenu(built);
      delete widgets_->menu.data();
      widgets_->menu = built;
    });
  }

 private:
  Status with_icon(const std::function<void(QSystemTrayIcon&)>& op) {
    return app_.on_gui([&]() -> Status {
      if (!widgets_->icon) return err("runtime error: the tray icon no longer exists");
      op(*widgets_->icon);
      return {};
    });
  }

  QtApp& app_;
  std::shared_ptr<TrayWidgets> widgets_;
  std::shared_ptr<TrayHandlers> handlers_;
};

}  // namespace

Status check_image(const Image& image) {
  std::uint64_t needed = std::uint64_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
      needed != image.rgba.size())
    return err("invalid image: " + std::to_string(image.width) + " x " + std::to_string(image.height) +
               " pixels need " + std::to_string(needed) + " bytes of RGBA, got " +
               std::to_string(image.rgba.size()));
  return {};
}

QImage to_qimage(const Image& image) {
  return QImage(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888)
      .copy();
}

Result<Image> decode_png_bytes(const std::vector<std::uint8_t>& png) {
  QImage decoded;
  if (png.empty() || !decoded.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"))
    return err("the image is not a PNG image that can be decoded");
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
  if (auto ok = check_image(settings.image); !ok) return std::move(ok).take_error();
  auto handlers = std::make_shared<TrayHandlers>();
  handlers->menu_on_left_click = settings.menu_on_left_click;
  handlers->on_menu_event = std::move(settings.on_menu_event);
  handlers->on_icon_event = std::move(settings.on_icon_event);
  auto widgets = std::make_shared<TrayWidgets>();

  auto created = app.on_gui([&]() -> Status {
    auto* icon = new QSystemTrayIcon(to_qicon(settings.image));
    icon->setObjectName(QString::fromStdString(settings.id));
    icon->setToolTip(QString::fromStdString(settings.tooltip));
    QObject::connect(
        icon, &QSystemTrayIcon::activated, icon,
        [&app, handlers, widgets](QSystemTrayIcon::ActivationReason reason) {
          // The context menu itself opens on a right click; a left click opens it only
          // when asked to.
          if (reason == QSystemTrayIcon::Trigger && handlers->menu_on_left_click && widgets->menu)
            widgets->menu->popup(QCursor::pos());
          auto event = icon_event(reason);
          if (event && handlers->on_icon_event)
            app.guarded("the tray icon handler", [&] { handlers->on_icon_event(*event); });
        });
    app.track(icon);
    widgets->icon = icon;
    icon->show();
    return {};
  });
  if (!created) return std::move(created).take_error();
  return std::shared_ptr<TrayIcon>(std::make_shared<QtTrayIcon>(app, widgets, handlers));
}

}  // namespace platform::qt
