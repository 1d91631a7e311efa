#pragma once
// The wire format of the tray's two D-Bus protocols, org.kde.StatusNotifierItem and com.canonical.dbusmenu:
// their structures as Qt D-Bus types, and the introspection data of both interfaces.

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace platform::qt::sni {

struct Pixmap {  // (iiay): ARGB32 in network byte order
  int width = 0;
  int height = 0;
  QByteArray argb;
};
using Pixmaps = QList<Pixmap>;

struct ToolTip {  // (sa(iiay)ss)
  QString icon_name;
  Pixmaps pixmaps;
  QString title;
  QString text;
};

struct MenuLayout {  // (ia{sv}av), the children as variants of the same
  int id = 0;
  QVariantMap properties;
  QList<MenuLayout> children;
};

struct MenuItem {  // (ia{sv})
  int id = 0;
  QVariantMap properties;
};
using MenuItems = QList<MenuItem>;

struct MenuItemKeys {  // (ias)
  int id = 0;
  QStringList names;
};
using MenuItemKeysList = QList<MenuItemKeys>;

struct MenuEvent {  // (isvu)
  int id = 0;
  QString event_id;
  QDBusVariant data;
  uint timestamp = 0;
};
using MenuEvents = QList<MenuEvent>;

}  // namespace platform::qt::sni

Q_DECLARE_METATYPE(platform::qt::sni::Pixmap)
Q_DECLARE_METATYPE(platform::qt::sni::ToolTip)
Q_DECLARE_METATYPE(platform::qt::sni::MenuLayout)
Q_DECLARE_METATYPE(platform::qt::sni::MenuItem)
Q_DECLARE_METATYPE(platform::qt::sni::MenuItemKeys)
Q_DECLARE_METATYPE(platform::qt::sni::MenuEvent)

namespace platform::qt::sni {

QDBusArgument& operator<<(QDBusArgument& arg, const Pixmap& p);
const QDBusArgument& operator>>(const QDBusArgument& arg, Pixmap& p);
QDBusArgument& operator<<(QDBusArgument& arg, const ToolTip& t);
const QDBusArgument& operator>>(const QDBusArgument& arg, ToolTip& t);
QDBusArgument& operator<<(QDBusArgument& arg, const MenuLayout& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuLayout& item);
QDBusArgument& operator<<(QDBusArgument& arg, const MenuItem& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItem& item);
QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemKeys& keys);
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemKeys& keys);
QDBusArgument& operator<<(QDBusArgument& arg, const MenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuEvent& event);

// Registers the types above with Qt D-Bus, once per process.
void register_types();

// Where the StatusNotifierWatcher answers: its bus name, which also names its interface, and its object.
inline constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// Introspection data of the two interfaces: their <interface> elements.
extern const char kItemXml[];
extern const char kMenuXml[];

}  // namespace platform::qt::sni
