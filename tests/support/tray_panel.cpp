#include "tests/support/tray_panel.hpp"

#include <gio/gio.h>

#include <boost/json/object.hpp>
#include <memory>
#include <thread>

namespace tellune::testing {
namespace {

namespace json = boost::json;

struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using Variant = std::unique_ptr<GVariant, Unref>;
using Connection = std::unique_ptr<GDBusConnection, Unref>;

Connection session() {
  return Connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

Variant call(GDBusConnection* bus, const std::string& name, const std::string& path,
             const char* interface, const char* method, GVariant* args) {
  return Variant(g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method,
                                             args, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
                                             nullptr));
}

// The unique bus names whose process is `pid`.
std::vector<std::string> names_of(GDBusConnection* bus, pid_t pid) {
  std::vector<std::string> out;
  Variant names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "ListNames", nullptr);
  if (!names)
    return out;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) {
    if (name[0] != ':')
      continue;
    Variant owner =
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", g_variant_new("(s)", name));
    guint32 owner_pid = 0;
    if (owner)
      g_variant_get(owner.get(), "(u)", &owner_pid);
    if (owner && static_cast<pid_t>(owner_pid) == pid)
      out.emplace_back(name);
  }
  g_variant_iter_free(iter);
  return out;
}

std::string without_mnemonics(const char* label) {
  std::string out;
  for (const char* c = label; *c != '\0'; ++c) {
    if (*c == '_' && c[1] == '_')
      out += *++c;
    else if (*c != '_')
      out += *c;
  }
  return out;
}

// A "shortcut" property (aas: each key chord as its modifiers and key) as "Control+Shift+o",
// chords apart by ", ".
std::string read_shortcut(GVariant* value) {
  std::string out;
  GVariantIter chords;
  g_variant_iter_init(&chords, value);
  GVariant* chord = nullptr;
  while (g_variant_iter_next(&chords, "@as", &chord)) {
    if (!out.empty())
      out += ", ";
    GVariantIter keys;
    g_variant_iter_init(&keys, chord);
    const char* key = nullptr;
    bool first = true;
    while (g_variant_iter_next(&keys, "&s", &key)) {
      out += first ? "" : "+";
      out += key;
      first = false;
    }
    g_variant_unref(chord);
  }
  return out;
}

// One layout node (ia{sv}av) as JSON.
json::object read_node(GVariant* node) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  json::object out{{"id", id}, {"enabled", true}};
  GVariantIter iter;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, properties);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string_view k = key;
    if (k == "label")
      out["label"] = without_mnemonics(g_variant_get_string(value, nullptr));
    else if (k == "enabled")
      out["enabled"] = g_variant_get_boolean(value) != FALSE;
    else if (k == "type")
      out["type"] = g_variant_get_string(value, nullptr);
    else if (k == "toggle-state")
      out["toggle"] = g_variant_get_int32(value);
    else if (k == "children-display")
      out["entries"] = json::array();
    else if (k == "visible")
      out["visible"] = g_variant_get_boolean(value) != FALSE;
    else if (k == "shortcut")
      out["shortcut"] = read_shortcut(value);
    g_variant_unref(value);
  }
  json::array entries;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    json::object entry = read_node(child);
    g_variant_unref(child);
    if (const auto* visible = entry.if_contains("visible"); visible && !visible->as_bool())
      continue;
    entry.erase("visible");
    entries.push_back(std::move(entry));
  }
  if (!entries.empty() || out.contains("entries"))
    out["entries"] = std::move(entries);
  g_variant_unref(properties);
  g_variant_unref(children);
  return out;
}

}  // namespace

std::optional<TrayPanel> TrayPanel::find(pid_t pid, const std::string& tray_id,
                                         std::chrono::milliseconds timeout) {
  const Connection bus = session();
  if (!bus)
    return std::nullopt;
  const std::string path = "/org/ayatana/NotificationItem/" + tray_id + "/Menu";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const std::string& name : names_of(bus.get(), pid)) {
      Variant layout = call(bus.get(), name, path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
      if (layout)
        return TrayPanel(name, path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

json::array TrayPanel::layout() const {
  const Connection bus = session();
  Variant answer = call(bus.get(), bus_name_, path_, "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!answer)
    return {};
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(answer.get(), "(u@(ia{sv}av))", &revision, &root);
  json::object top = read_node(root);
  g_variant_unref(root);
  return top.contains("entries") ? top["entries"].as_array() : json::array();
}

bool TrayPanel::click(const std::vector<std::string>& labels) const {
  json::array entries = layout();
  std::optional<std::int64_t> id;
  for (const std::string& label : labels) {
    id.reset();
    for (const json::value& entry : entries) {
      const json::object& object = entry.as_object();
      if (const auto* own = object.if_contains("label"); own && own->as_string() == label) {
        id = object.at("id").as_int64();
        entries = object.contains("entries") ? object.at("entries").as_array() : json::array();
        break;
      }
    }
    if (!id)
      return false;
  }
  // Sent without waiting for an answer, as a panel does: the quit item ends the program
  // before it could answer.
  const Connection bus = session();
  g_dbus_connection_call(
      bus.get(), bus_name_.c_str(), path_.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", static_cast<gint32>(*id), "clicked", g_variant_new_int32(0), 0u),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  return g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr) != FALSE;
}

}  // namespace tellune::testing
