/*
 * Converts the tray's D-Bus structures to and from the wire, makes them known to Qt D-Bus, and
 * holds the XML that describes both exported interfaces. Each stream operator pair writes and
 * reads fields in the order its signature lists them, so the two directions must change together
 * with the struct. Every message that carries these types relies on register_types having run,
 * which publish calls before it exports anything. The XML is what each Exported object returns
 * from introspect.
 */
#include "platform/qt/linux/status_notifier_types.h"

#include <mutex>

#include <QDBusMetaType>

namespace platform::qt::sni {

// Written as (iiay): the two sizes, then the pixel bytes exactly as argb_of laid them out, four
// per pixel.
QDBusArgument& operator<<(QDBusArgument& arg, const Pixmap& p) {
  arg.beginStructure();
  arg << p.width << p.height << p.argb;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, Pixmap& p) {
  arg.beginStructure();
  arg >> p.width >> p.height >> p.argb;
  arg.endStructure();
  return arg;
}

// The nested Pixmaps go out as a(iiay) through the Pixmap operator above, so this works only once
// register_types has registered both Pixmap and Pixmaps.
QDBusArgument& operator<<(QDBusArgument& arg, const ToolTip& t) {
  arg.beginStructure();
  arg << t.icon_name << t.pixmaps << t.title << t.text;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, ToolTip& t) {
  arg.beginStructure();
  arg >> t.icon_name >> t.pixmaps >> t.title >> t.text;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuLayout& item) {
  arg.beginStructure();
  arg << item.id << item.properties;
  // Children are an array of variants (av), each holding a whole MenuLayout, so nesting recurses
  // through the variant. Naming QDBusVariant as the element type keeps the signature av even for
  // an empty list, as for every childless entry that layout() builds.
  arg.beginArray(qMetaTypeId<QDBusVariant>());
  for (const auto& child : item.children) arg << QDBusVariant(QVariant::fromValue(child));
  arg.endArray();
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuLayout& item) {
  arg.beginStructure();
  arg >> item.id >> item.properties;
  arg.beginArray();
  // Cleared first so that reading into a reused MenuLayout does not keep the children it held
  // before.
  item.children.clear();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    // Each variant converts back through this same operator, so any depth nests the same way.
    item.children.append(qdbus_cast<MenuLayout>(child.variant()));
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuItem& item) {
  arg.beginStructure();
  arg << item.id << item.properties;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItem& item) {
  arg.beginStructure();
  arg >> item.id >> item.properties;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemKeys& keys) {
  arg.beginStructure();
  arg << keys.id << keys.names;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemKeys& keys) {
  arg.beginStructure();
  arg >> keys.id >> keys.names;
  arg.endStructure();
  return arg;
}

// The data stays a QDBusVariant so that the v slot keeps its wrapping. menu_event reads only id
// and event_id.
QDBusArgument& operator<<(QDBusArgument& arg, const MenuEvent& event) {
  arg.beginStructure();
  arg << event.id << event.event_id << event.data << event.timestamp;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuEvent& event) {
  arg.beginStructure();
  arg >> event.id >> event.event_id >> event.data >> event.timestamp;
  arg.endStructure();
  return arg;
}

// publish calls this for each item it makes; call_once does the registering only on the first
// call, even from several threads. Until it has run, Qt D-Bus cannot marshal QVariants that hold
// these types.
void register_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    qDBusRegisterMetaType<Pixmap>();
    qDBusRegisterMetaType<Pixmaps>();
    qDBusRegisterMetaType<ToolTip>();
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<MenuItem>();
    qDBusRegisterMetaType<MenuItems>();
    qDBusRegisterMetaType<MenuItemKeys>();
    qDBusRegisterMetaType<MenuItemKeysList>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<MenuEvents>();
  });
}

// Each property name and type here has to match what item_properties returns, for example
// ToolTip's (sa(iiay)ss) against the ToolTip struct's field order. Each method's argument types
// have to match the signatures that item_call checks: "ii", "is" and "s". Every property is
// read-only because Set always fails with PropertyReadOnly.
extern const char kItemXml[] = R"xml(  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
)xml";

// GetLayout's out arguments, revision and then the layout, are what menu_call replies, in that
// order. LayoutUpdated carries the revision and the parent that set_menu sends, which are the new
// revision and 0.
extern const char kMenuXml[] = R"xml(  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
)xml";

}  // namespace platform::qt::sni
