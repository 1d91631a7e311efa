#include "platform/qt/linux/status_notifier.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QImage>

#include <png.h>

#include "platform/qt/linux/status_notifier_types.h"
#include "platform/qt/tray.h"

namespace platform::qt {

namespace {

using namespace sni;

const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kMenuPath = QStringLiteral("/MenuBar");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
const QString kUnknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
const QString kUnknownProperty = QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
const QString kReadOnly = QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly");

// One object path of the item; its calls go to `handle`.
class Exported final : public QDBusVirtualObject {
 public:
  Exported(const char* xml, std::function<void(const QDBusMessage&)> handle)
      : xml_(QString::fromLatin1(xml)), handle_(std::move(handle)) {}
  QString introspect(const QString&) const override { return xml_; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Introspectable"))
      return false;  // Qt's own
    handle_(message);
    return true;
  }

 private:
  QString xml_;
  std::function<void(const QDBusMessage&)> handle_;
};

Pixmap argb_of(const QImage& image) {
  // ARGB32 in native order is one 32-bit word per pixel; the protocol wants its bytes A, R, G, B.
  QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  Pixmap out{argb.width(), argb.height(), QByteArray()};
  out.argb.reserve(qsizetype{argb.width()} * argb.height() * 4);
  for (int y = 0; y < argb.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x) {
      QRgb pixel = row[x];
      out.argb.append(static_cast<char>(qAlpha(pixel)));
      out.argb.append(static_cast<char>(qRed(pixel)));
      out.argb.append(static_cast<char>(qGreen(pixel)));
      out.argb.append(static_cast<char>(qBlue(pixel)));
    }
  }
  return out;
}

// The image, and for panels of the common 22 px a smoothly scaled copy, so hosts need not shrink it.
Pixmaps pixmaps_of(const Image& image) {
  constexpr int kPanelSize = 22;
  QImage full = to_qimage(image);
  Pixmaps pixmaps{argb_of(full)};
  if (full.width() > kPanelSize || full.height() > kPanelSize)
    pixmaps.append(
        argb_of(full.scaled(kPanelSize, kPanelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  return pixmaps;
}

// By libpng itself: Qt's image writer would first load every image-format plugin (SVG, JPEG... and their
// libraries) to ask each whether it writes PNG, which the tray program would then carry from its start on.
QByteArray png_of(const Image& image) {
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = image.width;
  out.height = image.height;
  out.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(out, size, 0, image.rgba.data(), 0, nullptr)) return {};
  QByteArray png(static_cast<qsizetype>(size), Qt::Uninitialized);
  if (!png_image_write_to_memory(&out, png.data(), &size, 0, image.rgba.data(), 0, nullptr)) return {};
  png.truncate(static_cast<qsizetype>(size));
  return png;
}

// A text as D-Bus may carry it: NUL ends a D-Bus text, so it is shown as U+FFFD instead.
QString bus_text(const std::string& text) {
  return QString::fromStdString(text).replace(QChar(u'\0'), QChar::ReplacementCharacter);
}

// The tooltip's text as hosts read it: they hand it to a markup parser, where "&" and "<" start markup (and
// an error leaves the tooltip empty or stale), so it is escaped to show as given. It goes in the ToolTip's
// description, which every host reads as markup, under the item's title as its heading: hosts differ on
// whether the heading is markup, so it is only ever the product's name.
QString tooltip_markup(const std::string& tooltip) {
  return bus_text(tooltip).toHtmlEscaped();
}

// A menu label as dbusmenu carries it: "_" marks an access key there, so each one is doubled.
QString dbusmenu_label(const std::string& label) {
  return bus_text(label).replace(QLatin1Char('_'), QLatin1String("__"));
}

}  // namespace

struct StatusNotifierItem::State {
  QDBusConnection bus;
  QString service;  // our name on the bus, as given to the watcher
  bool owns_service = false;
  std::unique_ptr<Exported> item_object;
  std::unique_ptr<Exported> menu_object;
  std::shared_ptr<const TrayHandlers> handlers;

  QString id;
  QString title;
  Pixmaps icon;
  QString tooltip;  // as markup

  struct Entry {
    int id = 0;
    QVariantMap properties;
    std::string entry_id;
    bool clickable = false;
  };
  // Their dbusmenu ids run from first_id up. Every menu takes new ones, so a click on a menu that has since
  // been replaced matches nothing.
  std::vector<Entry> entries;
  int first_id = 1;
  // The entries' images as PNG, kept from one menu to the next: menus mostly show the same few.
  std::vector<std::pair<Image, QByteArray>> pngs;
  uint revision = 1;

  explicit State(QDBusConnection connection) : bus(std::move(connection)) {}

  // The first of `count` ids after those of the menu shown; 0 stays the root's.
  int ids_after_current(std::size_t count) const {
    auto next = static_cast<std::int64_t>(first_id) + static_cast<std::int64_t>(entries.size());
    if (next + static_cast<std::int64_t>(count) > std::numeric_limits<int>::max()) next = 1;
    return static_cast<int>(next);
  }

  const Entry* entry(int id) const {
    if (id < first_id || static_cast<std::size_t>(id - first_id) >= entries.size()) return nullptr;
    return &entries[static_cast<std::size_t>(id - first_id)];
  }

  void reply(const QDBusMessage& call, const QVariantList& values = {}) {
    if (call.isReplyRequired()) bus.send(call.createReply(values));
  }
  void fail(const QDBusMessage& call, const QString& name, const QString& text) {
    if (call.isReplyRequired()) bus.send(call.createErrorReply(name, text));
  }
  void signal(const QString& path, const QString& interface, const QString& name,
              const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
    message.setArguments(args);
    bus.send(message);
  }

  // --- properties of both objects

  QVariantMap item_properties() const {
    return {
        {QStringLiteral("Category"), QStringLiteral("ApplicationStatus")},
        {QStringLiteral("Id"), id},
        {QStringLiteral("Title"), title},
        {QStringLiteral("Status"), QStringLiteral("Active")},
        {QStringLiteral("WindowId"), 0},
        {QStringLiteral("IconThemePath"), QString()},
        {QStringLiteral("Menu"), QVariant::fromValue(QDBusObjectPath(kMenuPath))},
        {QStringLiteral("ItemIsMenu"), handlers->menu_on_left_click},
        {QStringLiteral("IconName"), QString()},
        {QStringLiteral("IconPixmap"), QVariant::fromValue(icon)},
        {QStringLiteral("OverlayIconName"), QString()},
        {QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(Pixmaps())},
        {QStringLiteral("AttentionIconName"), QString()},
        {QStringLiteral("AttentionIconPixmap"), QVariant::fromValue(Pixmaps())},
        {QStringLiteral("AttentionMovieName"), QString()},
        {QStringLiteral("ToolTip"), QVariant::fromValue(ToolTip{QString(), Pixmaps(), title, tooltip})},
    };
  }

  // The root holds the entries; hosts read its properties like any entry's.
  static QVariantMap root_properties() {
    return {{QStringLiteral("children-display"), QStringLiteral("submenu")}};
  }

  const QVariantMap* properties_of(int id) const {
    static const QVariantMap root = root_properties();
    if (id == 0) return &root;
    const Entry* e = entry(id);
    return e ? &e->properties : nullptr;
  }

  static QVariantMap menu_properties() {
    return {
        {QStringLiteral("Version"), 3u},
        {QStringLiteral("TextDirection"), QStringLiteral("ltr")},
        {QStringLiteral("Status"), QStringLiteral("normal")},
        {QStringLiteral("IconThemePath"), QStringList()},
    };
  }

  void properties_call(const QDBusMessage& call, const QString& interface, const QVariantMap& properties) {
    const QVariantList args = call.arguments();
    const QString member = call.member();
    QString asked = args.value(0).toString();
    if (member == QLatin1String("GetAll") && call.signature() == QLatin1String("s")) {
      reply(call, {asked == interface ? properties : QVariantMap()});
    } else if (member == QLatin1String("Get") && call.signature() == QLatin1String("ss")) {
      auto found = properties.find(args.value(1).toString());
      if (asked != interface || found == properties.end()) {
        fail(call, kUnknownProperty, QStringLiteral("no such property"));
      } else {
        reply(call, {QVariant::fromValue(QDBusVariant(found.value()))});
      }
    } else if (member == QLatin1String("Set")) {
      fail(call, kReadOnly, QStringLiteral("the properties are read-only"));
    } else {
      fail(call, kUnknownMethod, QStringLiteral("no such method"));
    }
  }

  // --- org.kde.StatusNotifierItem

  void item_call(const QDBusMessage& call) {
    if (call.interface() == kPropertiesInterface)
      return properties_call(call, kItemInterface, item_properties());
    if (!call.interface().isEmpty() && call.interface() != kItemInterface)
      return fail(call, kUnknownMethod, QStringLiteral("no such interface"));
    const QString member = call.member();
    const QString signature = call.signature();
    std::optional<TrayIconEvent> event;
    if (member == QLatin1String("Activate") && signature == QLatin1String("ii")) {
      event = TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up};
    } else if (member == QLatin1String("SecondaryActivate") && signature == QLatin1String("ii")) {
      event = TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up};
    } else if (member == QLatin1String("ContextMenu") && signature == QLatin1String("ii")) {
      // A host that draws no menu of its own; the menu is only offered over dbusmenu.
      event = TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Up};
    } else if (!(member == QLatin1String("Scroll") && signature == QLatin1String("is")) &&
               !(member == QLatin1String("ProvideXdgActivationToken") && signature == QLatin1String("s"))) {
      return fail(call, kUnknownMethod, QStringLiteral("no such method"));
    }
    reply(call);
    if (event && handlers->on_icon_event) handlers->on_icon_event(*event);
  }

  // --- com.canonical.dbusmenu

  static QVariantMap only(const QVariantMap& properties, const QStringList& names) {
    if (names.isEmpty()) return properties;
    QVariantMap picked;
    for (const auto& name : names)
      if (auto found = properties.find(name); found != properties.end()) picked.insert(name, found.value());
    return picked;
  }

  MenuLayout layout(int parent, int depth, const QStringList& names) const {
    if (parent != 0) return MenuLayout{parent, only(entry(parent)->properties, names), {}};
    MenuLayout root{0, only(root_properties(), names), {}};
    if (depth != 0)
      for (const auto& e : entries) root.children.append(MenuLayout{e.id, only(e.properties, names), {}});
    return root;
  }

  bool known(int id) const { return id == 0 || entry(id); }

  // The host is about to show the menu, or has shown it: hosts differ in which of the two they say.
  void menu_opening() {
    if (handlers->on_menu_opening) handlers->on_menu_opening();
  }

  // A click on an entry that can be chosen, or the menu opened; anything else changes nothing.
  void menu_event(int id, const QString& event_id) {
    if (id == 0 && event_id == QLatin1String("opened")) return menu_opening();
    if (event_id != QLatin1String("clicked")) return;
    const Entry* e = entry(id);
    if (!e || !e->clickable || !handlers->on_menu_event) return;
    std::string entry_id = e->entry_id;  // the handler may replace the menu
    handlers->on_menu_event(entry_id);
  }

  void menu_call(const QDBusMessage& call) {
    if (call.interface() == kPropertiesInterface)
      return properties_call(call, kMenuInterface, menu_properties());
    if (!call.interface().isEmpty() && call.interface() != kMenuInterface)
      return fail(call, kUnknownMethod, QStringLiteral("no such interface"));
    const QVariantList args = call.arguments();
    const QString member = call.member();
    const QString signature = call.signature();
    auto unknown = [&](int id) {
      fail(call, kInvalidArgs, QStringLiteral("no menu item has the id %1").arg(id));
    };
    if (member == QLatin1String("GetLayout") && signature == QLatin1String("iias")) {
      int parent = args[0].toInt();
      if (!known(parent)) return unknown(parent);
      reply(call, {revision, QVariant::fromValue(layout(parent, args[1].toInt(), args[2].toStringList()))});
    } else if (member == QLatin1String("GetGroupProperties") && signature == QLatin1String("aias")) {
      auto ids = qdbus_cast<QList<int>>(args[0]);
      auto names = args[1].toStringList();
      MenuItems items;
      if (ids.isEmpty()) {
        ids.append(0);
        for (const auto& e : entries) ids.append(e.id);
      }
      for (int id : ids)
        if (const QVariantMap* properties = properties_of(id)) items.append(MenuItem{id, only(*properties, names)});
      reply(call, {QVariant::fromValue(items)});
    } else if (member == QLatin1String("GetProperty") && signature == QLatin1String("is")) {
      int id = args[0].toInt();
      const QVariantMap* properties = properties_of(id);
      if (!properties) return unknown(id);
      auto found = properties->find(args[1].toString());
      if (found == properties->end())
        return fail(call, kInvalidArgs, QStringLiteral("the menu item has no such property"));
      reply(call, {QVariant::fromValue(QDBusVariant(found.value()))});
    } else if (member == QLatin1String("Event") && signature == QLatin1String("isvu")) {
      int id = args[0].toInt();
      if (!known(id)) return unknown(id);
      reply(call);
      menu_event(id, args[1].toString());
    } else if (member == QLatin1String("EventGroup") && signature == QLatin1String("a(isvu)")) {
      auto events = qdbus_cast<MenuEvents>(args[0]);
      QList<int> errors;
      for (const auto& event : events)
        if (!known(event.id)) errors.append(event.id);
      if (!events.isEmpty() && errors.size() == events.size())
        return fail(call, kInvalidArgs, QStringLiteral("none of the menu items exists"));
      reply(call, {QVariant::fromValue(errors)});
      for (const auto& event : events) menu_event(event.id, event.event_id);
    } else if (member == QLatin1String("AboutToShow") && signature == QLatin1String("i")) {
      int id = args[0].toInt();
      if (!known(id)) return unknown(id);
      reply(call, {false});
      if (id == 0) menu_opening();
    } else if (member == QLatin1String("AboutToShowGroup") && signature == QLatin1String("ai")) {
      QList<int> errors;
      auto ids = qdbus_cast<QList<int>>(args[0]);
      for (int id : ids)
        if (!known(id)) errors.append(id);
      reply(call, {QVariant::fromValue(QList<int>()), QVariant::fromValue(errors)});
      if (ids.contains(0)) menu_opening();
    } else {
      fail(call, kUnknownMethod, QStringLiteral("no such method"));
    }
  }
};

QDBusMessage StatusNotifierItem::host_query() {
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kPropertiesInterface,
                                                    QStringLiteral("Get"));
  get << QString(kWatcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
  get.setAutoStartService(false);  // no watcher: the bus says so at once
  return get;
}

bool StatusNotifierItem::host_available(const QDBusConnection& bus, int timeout_ms) {
  if (!bus.isConnected()) return false;
  QDBusMessage answer = bus.call(host_query(), QDBus::Block, timeout_ms);
  if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return false;
  return qvariant_cast<QDBusVariant>(answer.arguments().first()).variant().toBool();
}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::publish(
    QDBusConnection bus, const std::string& id, const std::string& title,
    std::shared_ptr<const TrayHandlers> handlers) {
  register_types();
  if (!bus.isConnected())
    return err("couldn't reach the session bus: " + bus.lastError().message().toStdString());
  auto state = std::make_unique<State>(bus);
  State* s = state.get();
  s->handlers = std::move(handlers);
  s->id = bus_text(id);
  s->title = bus_text(title);
  s->item_object = std::make_unique<Exported>(kItemXml, [s](const QDBusMessage& m) { s->item_call(m); });
  s->menu_object = std::make_unique<Exported>(kMenuXml, [s](const QDBusMessage& m) { s->menu_call(m); });
  bool item_exported = bus.registerVirtualObject(kItemPath, s->item_object.get());
  if (!item_exported || !bus.registerVirtualObject(kMenuPath, s->menu_object.get())) {
    if (item_exported) bus.unregisterObject(kItemPath);
    return err("couldn't export the tray icon on the session bus: its object paths are taken");
  }
  // The name tray hosts expect of an item; the connection's own name serves when it is taken.
  static int instances = 0;
  QString name = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                     .arg(QCoreApplication::applicationPid())
                     .arg(++instances);
  s->owns_service = bus.registerService(name);
  s->service = s->owns_service ? name : bus.baseService();
  auto item = std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
  item->register_with_watcher();
  return item;
}

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<State> state) : state_(std::move(state)) {}

StatusNotifierItem::~StatusNotifierItem() {
  state_->bus.unregisterObject(kItemPath);
  state_->bus.unregisterObject(kMenuPath);
  if (state_->owns_service) state_->bus.unregisterService(state_->service);
}

void StatusNotifierItem::register_with_watcher() {
  QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                                     QStringLiteral("RegisterStatusNotifierItem"));
  call << state_->service;
  call.setAutoStartService(false);
  state_->bus.asyncCall(call);  // a watcher that is not there yet gets it when it appears
}

void StatusNotifierItem::set_image(const Image& image) {
  state_->icon = pixmaps_of(image);
  state_->signal(kItemPath, kItemInterface, QStringLiteral("NewIcon"));
}

void StatusNotifierItem::set_tooltip(const std::string& tooltip) {
  state_->tooltip = tooltip_markup(tooltip);
  state_->signal(kItemPath, kItemInterface, QStringLiteral("NewToolTip"));
}

void StatusNotifierItem::set_menu(const Menu& menu) {
  int first_id = state_->ids_after_current(menu.entries.size());
  std::vector<State::Entry> entries;
  entries.reserve(menu.entries.size());
  std::vector<std::pair<Image, QByteArray>> pngs;
  auto png = [&](const Image& image) {
    auto same = [&](const auto& known) {
      return known.first.width == image.width && known.first.height == image.height &&
             known.first.rgba == image.rgba;
    };
    auto found = std::find_if(pngs.begin(), pngs.end(), same);
    if (found != pngs.end()) return found->second;
    found = std::find_if(state_->pngs.begin(), state_->pngs.end(), same);
    pngs.emplace_back(image, found != state_->pngs.end() ? found->second : png_of(image));
    return pngs.back().second;
  };
  for (const auto& source : menu.entries) {
    State::Entry e;
    e.id = first_id + static_cast<int>(entries.size());
    if (source.kind == MenuEntry::Kind::Separator) {
      e.properties = {{QStringLiteral("type"), QStringLiteral("separator")},
                      {QStringLiteral("visible"), true}};
    } else {
      e.entry_id = source.id;
      e.clickable = source.enabled;
      e.properties = {{QStringLiteral("label"), dbusmenu_label(source.label)},
                      {QStringLiteral("enabled"), source.enabled},
                      {QStringLiteral("visible"), true}};
      if (source.kind == MenuEntry::Kind::Check) {
        e.properties.insert(QStringLiteral("toggle-type"), QStringLiteral("checkmark"));
        e.properties.insert(QStringLiteral("toggle-state"), source.checked ? 1 : 0);
      } else if (source.image) {
        e.properties.insert(QStringLiteral("icon-data"), png(*source.image));
      }
    }
    entries.push_back(std::move(e));
  }
  state_->entries = std::move(entries);
  state_->first_id = first_id;
  state_->pngs = std::move(pngs);
  ++state_->revision;
  state_->signal(kMenuPath, kMenuInterface, QStringLiteral("LayoutUpdated"), {state_->revision, 0});
}

}  // namespace platform::qt
