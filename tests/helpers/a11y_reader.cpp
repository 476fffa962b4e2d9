// Reads the accessibility bus as a screen reader does, from a process of its own (the window
// tests' process answers the bus from its main loop, so it cannot also wait on it).
//   a11y_reader tree    one JSON line per object under the desktop: depth, role, name, text
//   a11y_reader listen  prints "ready", then one JSON line per event a screen reader hears
// The bus is the one of AT_SPI_BUS_ADDRESS, else the session bus's.

#include <atspi/atspi.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string name_of(AtspiAccessible* a) { return take(atspi_accessible_get_name(a, nullptr)); }
std::string role_of(AtspiAccessible* a) { return take(atspi_accessible_get_role_name(a, nullptr)); }

// The object's own text, embedded objects (U+FFFC) left in place.
std::string text_of(AtspiAccessible* a) {
  AtspiText* text = atspi_accessible_get_text_iface(a);
  if (!text) return "";
  std::string out = take(atspi_text_get_text(text, 0, -1, nullptr));
  g_object_unref(text);
  return out;
}

nlohmann::json attributes_of(AtspiAccessible* a) {
  nlohmann::json out = nlohmann::json::object();
  GHashTable* attrs = atspi_accessible_get_attributes(a, nullptr);
  if (!attrs) return out;
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, attrs);
  while (g_hash_table_iter_next(&it, &k, &v)) out[static_cast<const char*>(k)] = static_cast<const char*>(v);
  g_hash_table_unref(attrs);
  return out;
}

nlohmann::json states_of(AtspiAccessible* a) {
  nlohmann::json out = nlohmann::json::array();
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return out;
  GArray* states = atspi_state_set_get_states(set);
  for (guint i = 0; states && i < states->len; ++i) {
    const auto s = g_array_index(states, AtspiStateType, i);
    GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(atspi_state_type_get_type()));
    GEnumValue* value = g_enum_get_value(klass, s);
    out.push_back(value ? value->value_nick : std::to_string(s));
    g_type_class_unref(klass);
  }
  if (states) g_array_free(states, TRUE);
  g_object_unref(set);
  return out;
}

nlohmann::json describe(AtspiAccessible* a, int depth) {
  nlohmann::json o = {{"depth", depth}, {"role", role_of(a)}, {"name", name_of(a)}, {"text", text_of(a)}};
  o["states"] = states_of(a);
  o["attributes"] = attributes_of(a);
  return o;
}

void print(const nlohmann::json& o) {
  std::fputs((o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Depth first, in child order; an object met twice (a cycle) is printed once.
void walk(AtspiAccessible* a, int depth, std::set<std::string>& seen) {
  const AtspiObject* o = ATSPI_OBJECT(a);
  const std::string id = std::string(o->app && o->app->bus_name ? o->app->bus_name : "") + ":" + (o->path ? o->path : "");
  if (!seen.insert(id).second || depth > 200) return;
  print(describe(a, depth));
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (!child) continue;
    walk(child, depth + 1, seen);
    g_object_unref(child);
  }
}

void on_event(AtspiEvent* ev, void*) {
  nlohmann::json o = {{"type", ev->type ? ev->type : ""}, {"detail1", ev->detail1}, {"detail2", ev->detail2}};
  if (ev->source) o["source"] = describe(ev->source, 0);
  if (G_VALUE_HOLDS_STRING(&ev->any_data)) {
    const char* s = g_value_get_string(&ev->any_data);
    o["data"] = s ? s : "";
  } else if (G_VALUE_HOLDS(&ev->any_data, ATSPI_TYPE_ACCESSIBLE)) {
    if (auto* child = static_cast<AtspiAccessible*>(g_value_get_object(&ev->any_data))) o["child"] = describe(child, 0);
  }
  print(o);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "tree") != 0 && std::strcmp(argv[1], "listen") != 0)) {
    std::fprintf(stderr, "usage: %s tree|listen\n", argv[0]);
    return 2;
  }
  if (atspi_init() < 0) {
    std::fprintf(stderr, "a11y_reader: no accessibility bus\n");
    return 1;
  }
  // A stalled application fails the reading instead of holding it.
  atspi_set_timeout(20000, 20000);
  if (std::strcmp(argv[1], "tree") == 0) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return 1;
    std::set<std::string> seen;
    walk(desktop, 0, seen);
    g_object_unref(desktop);
    return 0;
  }
  AtspiEventListener* listener = atspi_event_listener_new(on_event, nullptr, nullptr);
  for (const char* type : {"object:children-changed", "object:state-changed", "object:text-changed",
                           "object:property-change", "object:announcement", "object:live-region-changed"})
    atspi_event_listener_register(listener, type, nullptr);
  print({{"type", "ready"}});
  atspi_event_main();
  return 0;
}
