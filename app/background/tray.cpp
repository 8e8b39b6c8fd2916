/*
 * Shows an icon with a menu in the desktop's tray by exporting two D-Bus objects on the session
 * bus, a status notifier item and its menu. Tray::create exports both, takes a bus name and then
 * watches for the tray's watcher, which is told about the item whenever it appears. The host reads
 * properties and layout through Impl's static callbacks, which build each answer from the Tray's
 * current state. The setters therefore change that state first and emit their signal afterwards.
 * Clicks arrive as method calls and end in on_activate or on_menu.
 */
#include "app/background/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

namespace quindrel_desktop::background {
namespace {

// register_with_watcher sends a bus name without a path, so the item has to sit at this well-known
// one.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's "Menu" property, so the export and the property share the
// constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks requests against this description and refuses a member that is not in it before
// item_get is asked. A new property needs an entry here and, unless it is an empty string, a
// branch of the same type in item_property.
constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
<method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
<method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
<method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
<signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewToolTip"/>
<signal name="NewStatus"><arg type="s"/></signal>
<property name="Category" type="s" access="read"/>
<property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/>
<property name="IconThemePath" type="s" access="read"/>
<property name="IconName" type="s" access="read"/>
<property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/>
<property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionIconName" type="s" access="read"/>
<property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionMovieName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/>
<property name="Menu" type="o" access="read"/>
</interface></node>)xml";

// menu_call unpacks its arguments by these signatures, so a changed argument type has to change in
// both places.
constexpr const char* kMenuXml = R"xml(<node><interface name="com.canonical.dbusmenu">
<method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/>
<arg type="as" direction="in"/><arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
<method name="GetGroupProperties"><arg type="ai" direction="in"/><arg type="as" direction="in"/>
<arg type="a(ia{sv})" direction="out"/></method>
<method name="GetProperty"><arg type="i" direction="in"/><arg type="s" direction="in"/>
<arg type="v" direction="out"/></method>
<method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/>
<arg type="v" direction="in"/><arg type="u" direction="in"/></method>
<method name="EventGroup"><arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/></method>
<method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
<method name="AboutToShowGroup"><arg type="ai" direction="in"/><arg type="ai" direction="out"/>
<arg type="ai" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
<signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
<signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
<property name="Version" type="u" access="read"/>
<property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="IconThemePath" type="as" access="read"/>
</interface></node>)xml";

// Numbers the trays of this process, so that each one gets a bus name of its own.
std::atomic<int> g_instances{0};

}  // namespace

// Moves the alpha byte of each pixel to the front: 10 20 30 FF becomes FF 10 20 30. Working byte
// by byte gives this order on every processor.
std::vector<uint8_t> argb_network_order(std::span<const uint8_t> rgba) {
  // Rounded down to whole pixels: 10 bytes of input give 8 of output, and the loop's bound passes
  // over the same two left-over bytes.
  std::vector<uint8_t> out(rgba.size() / 4 * 4);
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

// The D-Bus side of a Tray. It reads the options and the picture through `self`, and GDBus holds a
// plain pointer to it, so it must stay at one address until ~Tray has ended the watch and both
// registrations.
struct Tray::Impl {
  Tray* self = nullptr;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  // Ids from GDBus, where 0 means not made; ~Tray relies on that to undo just the steps that
  // create reached.
  guint item_reg = 0, menu_reg = 0, owner = 0, watch = 0;
  std::string bus_name;
  // Sent along with each layout. A new label leaves it alone, because that is announced as a
  // changed property and not as a changed layout.
  uint32_t revision = 1;

  // Menu ids on the bus: 0 is the root, entries follow from 1 in their order.
  const MenuEntry* entry(int32_t id) const {
    // In a menu of three entries, 1 to 3 are found while 0, 4 and -1 give null. Testing for less
    // than 1 first keeps a negative id from turning into a huge index in the cast.
    if (id < 1 || static_cast<size_t>(id) > self->o_.menu.size()) return nullptr;
    return &self->o_.menu[static_cast<size_t>(id) - 1];
  }

  // An empty list asks for every property, as the menu protocol has it. Null means the same and is
  // what GetProperty passes.
  static bool wanted(GVariant* names, const char* name) {
    if (!names || g_variant_n_children(names) == 0) return true;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
      const char* n = nullptr;
      g_variant_get_child(names, i, "&s", &n);
      if (g_strcmp0(n, name) == 0) return true;
    }
    return false;
  }

  // The dictionary is returned floating, so the g_variant_new or builder call that takes it
  // becomes its owner. An unknown id gives an empty dictionary.
  GVariant* properties(int32_t id, GVariant* names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      if (wanted(names, "children-display"))
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (const MenuEntry* e = entry(id)) {
      // An entry without an id is a separator: it has a type but no label, and both clicked and
      // set_label pass over it.
      if (e->id.empty()) {
        if (wanted(names, "type"))
          g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
      } else {
        if (wanted(names, "label"))
          g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e->label.c_str()));
        if (wanted(names, "enabled"))
          g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        if (wanted(names, "visible"))
          g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
      }
    }
    return g_variant_builder_end(&b);
  }

  // Builds one node as id, properties and children. Entries have no children of their own, so the
  // recursion ends after one level. A depth of 0 leaves the children out, 1 includes the entries,
  // and -1, which means no limit, includes them as well.
  GVariant* layout(int32_t id, int32_t depth, GVariant* names) const {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0)
      for (size_t i = 1; i <= self->o_.menu.size(); ++i)
        g_variant_builder_add(&kids, "v", layout(static_cast<int32_t>(i), depth - 1, names));
    return g_variant_new("(i@a{sv}av)", id, properties(id, names), &kids);
  }

  // A picture from set_icon takes precedence over the icon in the options, even when it is
  // unusable: then the array stays empty and the options' icon is not used.
  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (const auto& p = self->picture_) {
      // The bytes must match the size exactly; 22 × 22 pixels need 1936. Widening the width first
      // makes the multiplication run in size_t and not in 32 bits.
      if (p->width > 0 && p->height > 0 && p->rgba.size() == size_t{p->width} * p->height * 4) {
        const auto argb = argb_network_order(p->rgba);
        // The array copies the bytes, so `argb` may go at the end of the block.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", static_cast<int32_t>(p->width),
                              static_cast<int32_t>(p->height), bytes);
      }
    } else if (self->o_.icon_rgba.size() == 32 * 32 * 4) {
      const auto argb = argb_network_order(self->o_.icon_rgba);
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", 32, 32, bytes);
    }
    return g_variant_builder_end(&b);
  }

  // Answers from the current options at each request, which is why a setter needs no more than a
  // signal. Each variant must have the type that kItemXml declares for the name.
  GVariant* item_property(const char* name) const {
    const auto& o = self->o_;
    const std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(o.id.c_str());
    if (n == "Title") return g_variant_new_string(o.title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps();
    // An empty array needs its element type spelled out, since there is no element to take it
    // from.
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap")
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    // The four parts are icon name, icon pictures, title and text; the tooltip goes in as the
    // title and the rest stays empty.
    if (n == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           o.tooltip.c_str(), "");
    // False tells the host that the item has an action of its own, so the left click should call
    // Activate and not open the menu.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon names: we give pixmaps
  }

  // Registers the connection's unique name, something like ":1.42", and not bus_name. Without a
  // callback no reply is asked for, and a failure goes unnoticed.
  void register_with_watcher() {
    g_dbus_connection_call(conn, kWatcher, "/StatusNotifierWatcher", kWatcher,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_dbus_connection_get_unique_name(conn)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // The id comes from another process, so entry checks its range first. on_menu gets the entry's
  // text id, not its number on the bus.
  void clicked(int32_t id) {
    const MenuEntry* e = entry(id);
    if (e && !e->id.empty() && self->o_.on_menu) self->o_.on_menu(e->id);
  }

  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* inv, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Every method is answered with an empty result, also those that do nothing here. The reply is
    // given before on_activate runs, so a slow handler does not keep the host waiting.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // The left click; the menu belongs to the host's other button.
    if (g_strcmp0(method, "Activate") == 0 && impl->self->o_.on_activate)
      impl->self->o_.on_activate();
  }

  static GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer data) {
    return static_cast<Impl*>(data)->item_property(name);
  }

  // Every branch has to answer `inv` exactly once: the reply gives up the invocation, and a branch
  // without one would leave the host waiting until its time limit.
  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string_view m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      // An unknown parent is laid out as the root instead of being refused: with three entries, a
      // request for 7 returns the whole menu from 0.
      GVariant* l = impl->layout(impl->entry(parent) || parent == 0 ? parent : 0, depth, names);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(u@(ia{sv}av))", impl->revision, l));
    } else if (m == "GetGroupProperties") {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        // The root is tested apart because entry(0) is null. Unknown ids are left out of the
        // answer without an error.
        if (id == 0 || impl->entry(id))
          g_variant_builder_add(&b, "(i@a{sv})", id, impl->properties(id, names));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // Null asks for all of the entry's properties, from which the one named is picked.
      GVariant* props = impl->properties(id, nullptr);
      GVariant* v = g_variant_lookup_value(props, name, nullptr);
      // `props` is still floating, so it is sunk first to turn it into a reference that can be
      // released. v holds a reference of its own and outlives it.
      g_variant_unref(g_variant_ref_sink(props));
      // Reached for an unknown id as well as for a property the entry lacks, such as the label of
      // a separator.
      if (!v) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
      g_variant_unref(v);
    } else if (m == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // `event` points into params, which belong to the invocation that the reply gives up, so it
      // is compared beforehand. Events other than a click are answered and otherwise ignored.
      const bool click = g_strcmp0(event, "clicked") == 0;
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (click) impl->clicked(id);
    } else if (m == "EventGroup") {
      GVariantIter* it = nullptr;
      g_variant_get(params, "(a(isvu))", &it);
      // Clicks are collected and run after the reply, once the whole group has been read and its
      // unknown ids reported. With three entries, clicks on 2 and 9 report 9 as an error and run
      // 2.
      std::vector<int32_t> clicks;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const char* event = nullptr;
      GVariant* v = nullptr;
      guint32 ts = 0;
      // g_variant_iter_loop frees the previous round's `v` itself, so the body must neither
      // release it nor leave the loop early.
      while (g_variant_iter_loop(it, "(i&svu)", &id, &event, &v, &ts)) {
        if (!impl->entry(id))
          g_variant_builder_add(&errors, "i", id);
        else if (g_strcmp0(event, "clicked") == 0)
          clicks.push_back(id);
      }
      g_variant_iter_free(it);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
      for (int32_t c : clicks) impl->clicked(c);
    } else if (m == "AboutToShow") {
      // False means the host need not fetch the layout again before it opens the menu.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      // A null in place of a builder stands for an empty array: no entry needs an update and none
      // is reported as unknown.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", nullptr, nullptr));
    } else {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "unknown method");
    }
  }

  static GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer) {
    const std::string_view n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    // What remains of the declared properties is IconThemePath, an array of strings, which is
    // given empty.
    return g_variant_new_strv(nullptr, 0);
  }

  // The null destination sends the signal to whoever listens. `args` may be null for a signal
  // without arguments; a floating variant is taken over by the call.
  void emit(const char* path, const char* iface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(conn, nullptr, path, iface, signal, args, nullptr);
  }
};

// Each early return destroys `t`, and ~Tray then undoes whatever had been set up by that point.
Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
  std::unique_ptr<Tray> t(new Tray());
  t->o_ = std::move(options);
  t->impl_ = std::make_unique<Impl>();
  Impl& i = *t->impl_;
  i.self = t.get();
  GError* err = nullptr;
  i.conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  // The message is copied into `why` before the error that owns it is cleared. Without a GError
  // the plain text stands alone.
  auto failed = [&](Failure kind, const char* what) {
    std::string why = std::string(what) + (err ? std::string(": ") + err->message : "");
    g_clear_error(&err);
    return nq::util::fail(kind, std::move(why));
  };
  if (!i.conn) return failed(Failure::NoBus, "no session bus for the tray");
  i.item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  i.menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  // There is no function for setting properties, as both descriptions declare theirs as read-only.
  static const GDBusInterfaceVTable item_vt = {&Impl::item_call, &Impl::item_get, nullptr, {}};
  static const GDBusInterfaceVTable menu_vt = {&Impl::menu_call, &Impl::menu_get, nullptr, {}};
  // Both objects are exported before the name is taken and the watcher is told, so a host that
  // reads the item at once finds it and its menu. The callbacks run in the main context of the
  // thread that calls create, so that context has to be iterated.
  i.item_reg = g_dbus_connection_register_object(i.conn, kItemPath, i.item_info->interfaces[0],
                                                 &item_vt, &i, nullptr, &err);
  if (!i.item_reg) return failed(Failure::NotExported, "the tray item could not be exported");
  i.menu_reg = g_dbus_connection_register_object(i.conn, kMenuPath, i.menu_info->interfaces[0],
                                                 &menu_vt, &i, nullptr, &err);
  if (!i.menu_reg) return failed(Failure::NotExported, "the tray menu could not be exported");
  // The first tray of process 4321 becomes "org.kde.StatusNotifierItem-4321-1", the next one ends
  // in "-2".
  i.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
               std::to_string(++g_instances);
  // No handlers are given, so not getting the name changes nothing here: the watcher is told the
  // unique name in any case.
  i.owner = g_bus_own_name_on_connection(i.conn, i.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
  // Every watcher that appears, now or later, is told about the item.
  i.watch = g_bus_watch_name_on_connection(
      i.conn, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        auto* impl = static_cast<Impl*>(p);
        impl->self->host_present_ = true;
        impl->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer p) {
        // Also runs when no watcher exists at the start. host_present_ is therefore settled by the
        // first of the two callbacks, once the main context has run, and not yet when create
        // returns.
        static_cast<Impl*>(p)->self->host_present_ = false;
      },
      &i, nullptr);
  return t;
}

// Ends the watch and the exports before the Impl is freed, since their callbacks hold a plain
// pointer to it. The connection goes last because the steps before it still use it. Each step is
// tested, as create may have stopped halfway.
Tray::~Tray() {
  if (!impl_) return;
  Impl& i = *impl_;
  if (i.watch) g_bus_unwatch_name(i.watch);
  if (i.owner) g_bus_unown_name(i.owner);
  if (i.menu_reg) g_dbus_connection_unregister_object(i.conn, i.menu_reg);
  if (i.item_reg) g_dbus_connection_unregister_object(i.conn, i.item_reg);
  if (i.item_info) g_dbus_node_info_unref(i.item_info);
  if (i.menu_info) g_dbus_node_info_unref(i.menu_info);
  if (i.conn) g_object_unref(i.conn);
}

// Gives false when no entry has this id. Separators are passed over, so an empty id matches
// nothing. The label is stored before the signal, so a host that asks for the layout in between
// gets the new text.
bool Tray::set_label(std::string_view id, std::string label) {
  for (size_t k = 0; k < o_.menu.size(); ++k) {
    if (o_.menu[k].id.empty() || o_.menu[k].id != id) continue;
    o_.menu[k].label = std::move(label);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(o_.menu[k].label.c_str()));
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Ids on the bus start at 1 after the root, so the entry at index 0 is announced as 1.
    g_variant_builder_add(&updated, "(ia{sv})", static_cast<gint32>(k + 1), &props);
    // The second array, for properties that were removed, is empty and passed as null.
    impl_->emit(kMenuPath, kMenuIface, "ItemsPropertiesUpdated",
                g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr));
    return true;
  }
  return false;
}

// An unknown id gives the empty string, the same as an entry whose label is empty.
std::string Tray::label(std::string_view id) const {
  for (const auto& e : o_.menu)
    if (!e.id.empty() && e.id == id) return e.label;
  return {};
}

// The size is not checked here: pixmaps leaves out a picture whose bytes do not match it. The
// signal carries no picture, and the host reads IconPixmap again to get it.
void Tray::set_icon(uint32_t width, uint32_t height, std::vector<uint8_t> rgba) {
  picture_ = Picture{width, height, std::move(rgba)};
  impl_->emit(kItemPath, kItemIface, "NewIcon", nullptr);
}

// The signal has no arguments, so the text must be in place before it goes out for the host to
// read back through "ToolTip".
void Tray::set_tooltip(std::string tooltip) {
  o_.tooltip = std::move(tooltip);
  impl_->emit(kItemPath, kItemIface, "NewToolTip", nullptr);
}

}  // namespace quindrel_desktop::background
