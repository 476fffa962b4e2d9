#pragma once
// The accessibility bus of a window test: a private session bus and the AT-SPI bus with its
// registry, started before GTK for the process's one test, and read as a screen reader does
// by a reader process of its own while the window's main loop goes on.

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora_test::a11y {

// Starts both buses with their sockets under `runtime` and points DBUS_SESSION_BUS_ADDRESS
// and AT_SPI_BUS_ADDRESS at them; clears NO_AT_BRIDGE. False with `why` when one cannot start.
bool start_bus(const std::filesystem::path& runtime, std::string& why);
// Ends what start_bus started (atexit; also safe when nothing was started).
void stop_bus();
// Whether this process has its own accessibility bus.
bool bus_started();

struct Object {
  int depth = 0;
  std::string role;
  std::string name;
  // The object's text, an embedded child as U+FFFC.
  std::string text;
  std::vector<std::string> states;
  std::map<std::string, std::string> attributes;

  [[nodiscard]] bool has_state(const std::string& s) const;
  // Name and text without embedded-child marks, for what is said of it.
  [[nodiscard]] std::string said() const;
};

Object object_from(const nlohmann::json& o);

// Every object on the bus, depth first; empty with `why` when the reading failed.
std::vector<Object> read_tree(std::string& why, std::chrono::milliseconds limit = std::chrono::seconds(120));

// The objects of the web page: the subtree under the first object of role "document web".
std::vector<Object> page_objects(const std::vector<Object>& tree);

// An indented dump, for failure messages and for people to read.
std::string dump(const std::vector<Object>& objects);

struct Reader;

// The events a screen reader hears, from the moment it is ready until it is destroyed.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits (running the main loop) until the listener has registered with the bus.
  bool ready(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Events heard so far, as the reader wrote them.
  const std::vector<nlohmann::json>& events();
  // Waits (running the main loop) until an event passes `match`; the first one that does.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::unique_ptr<Reader> process_;
  std::vector<nlohmann::json> events_;
  bool ready_ = false;
  void drain();
};

}  // namespace velmora_test::a11y
