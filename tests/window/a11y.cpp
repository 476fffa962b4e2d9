/*
 * Runs a session D-Bus daemon and an AT-SPI bus as child processes, then reads the accessibility
 * tree and events through a reader process that prints one JSON value per line. start_bus goes in
 * a fixed order, session bus, launcher, registry, because each step needs the address the one
 * before it gave. read_tree and Listener both poll a Reader from inside run_until, so this
 * process's main loop keeps turning meanwhile. The two global process handles are the shared
 * state: start_bus fills them, bus_started tests the launcher's, and stop_bus clears both.
 */
#include "window/a11y.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "ui/window.hpp"

namespace velmora_test::a11y {

namespace {

// Owned references, null while nothing runs. When start_bus fails halfway, what it already started
// stays here for stop_bus to end.
GSubprocess* g_session = nullptr;
GSubprocess* g_launcher = nullptr;

// Waits without a limit for the child to exit after SIGTERM. Clearing the caller's pointer makes a
// second call do nothing.
void end(GSubprocess*& p) {
  if (!p) return;
  g_subprocess_send_signal(p, SIGTERM);
  g_subprocess_wait(p, nullptr, nullptr);
  g_object_unref(p);
  p = nullptr;
}

// Takes ownership of `err` and frees it, so the caller must not use it afterwards.
std::string message_of(GError* err) {
  std::string out = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return out;
}

// The first line a child writes on `fd`, waited for up to `limit`.
std::string first_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  // One fixed deadline for the whole line: a poll interrupted by a signal goes round again with
  // only the time that is left.
  const auto end_at = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_at - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    char c;
    // One byte at a time, so nothing after the newline is taken from the pipe. End of file or an
    // error before the newline gives an empty string, even when part of a line has come.
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
}

std::string launcher_path() {
  for (const char* p : {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

// A call on a bus, retried while its service is not there yet (a daemon that is still
// starting); the reply, or null with `why`.
GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, const GVariantType* reply, std::string& why) {
  // The call would consume a floating `args` on the first attempt; holding a full reference keeps
  // it alive for the retries.
  if (args) g_variant_ref_sink(args);
  // Checked only after a failed attempt, and an attempt may itself take 10 seconds, so the whole
  // can last about 40.
  const auto end_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  GVariant* out = nullptr;
  for (;;) {
    GError* err = nullptr;
    // Not started by the bus: the bus's own service files would start a second launcher.
    out = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                                      nullptr, &err);
    if (out) break;
    // Overwritten at each failure and not cleared by a later success: callers must judge by the
    // reply, not by `why`.
    why = std::string(dest) + " " + method + ": " + message_of(err);
    if (std::chrono::steady_clock::now() >= end_at) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (args) g_variant_unref(args);
  return out;
}

GDBusConnection* connect(const std::string& address, std::string& why) {
  GError* err = nullptr;
  // The message-bus flag makes GIO send the Hello that a bus daemon expects before any other call.
  // The caller owns the connection returned.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (!c) why = "cannot connect to " + address + ": " + message_of(err);
  return c;
}

}  // namespace

bool bus_started() { return g_launcher != nullptr; }

bool start_bus(const std::filesystem::path& runtime, std::string& why) {
  // 1. The session bus, its socket in the test's own folder.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = "pipe";
    return false;
  }
  // Its warnings (an fd limit it may not raise here) are no test's output.
  GSubprocessLauncher* l = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  // The launcher now owns the write end, and the child sees it as descriptor 3, the number given
  // to --print-address.
  g_subprocess_launcher_take_fd(l, fds[1], 3);
  const std::string listen = "--address=unix:path=" + (runtime / "session-bus").string();
  GError* err = nullptr;
  g_session = g_subprocess_launcher_spawn(l, &err, "dbus-daemon", "--session", "--nofork", "--nopidfile",
                                          listen.c_str(), "--print-address=3", nullptr);
  // Also closes this process's copy of the write end, so first_line meets end of file at once if
  // the daemon dies without printing.
  g_object_unref(l);
  if (!g_session) {
    close(fds[0]);
    why = "cannot start dbus-daemon: " + message_of(err);
    return false;
  }
  const std::string session = first_line(fds[0], std::chrono::seconds(30));
  close(fds[0]);
  if (session.empty()) {
    why = "dbus-daemon gave no address";
    return false;
  }
  // Must come before the next launcher object is made: that object copies the environment when it
  // is created, and its child finds the session bus there.
  setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);

  // 2. The AT-SPI bus. The launcher would also name its bus on the X display's root window:
  // it gets no display, and the address goes to the app and the reader by environment.
  const std::string launcher = launcher_path();
  if (launcher.empty()) {
    why = "no at-spi-bus-launcher (package at-spi2-core)";
    return false;
  }
  // Its bus and registry chat on standard error about every start.
  l = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  g_subprocess_launcher_unsetenv(l, "DISPLAY");
  g_subprocess_launcher_unsetenv(l, "AT_SPI_BUS_ADDRESS");
  g_subprocess_launcher_setenv(l, "XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
  g_launcher = g_subprocess_launcher_spawn(l, &err, launcher.c_str(), "--launch-immediately", nullptr);
  g_object_unref(l);
  if (!g_launcher) {
    why = "cannot start at-spi-bus-launcher: " + message_of(err);
    return false;
  }
  GDBusConnection* bus = connect(session, why);
  if (!bus) return false;
  GVariant* reply = call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                         G_VARIANT_TYPE("(s)"), why);
  g_object_unref(bus);
  if (!reply) return false;
  const char* address = nullptr;
  // "&s" borrows the characters from `reply`, so they are copied into a string before the reply is
  // released.
  g_variant_get(reply, "(&s)", &address);
  const std::string a11y = address ? address : "";
  g_variant_unref(reply);
  if (a11y.empty()) {
    why = "the AT-SPI bus has no address";
    return false;
  }
  setenv("AT_SPI_BUS_ADDRESS", a11y.c_str(), 1);
  unsetenv("NO_AT_BRIDGE");

  // 3. Its registry, which makes the desktop that every reader starts from.
  GDBusConnection* abus = connect(a11y, why);
  if (!abus) return false;
  // Since `call` never auto-starts a service, the registry is started by this explicit request to
  // the bus.
  reply = call(abus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
               g_variant_new("(su)", "org.a11y.atspi.Registry", 0u), G_VARIANT_TYPE("(u)"), why);
  if (reply) {
    g_variant_unref(reply);
    // The value is not used: an answer for the root object shows that the registry is serving, not
    // merely launched.
    reply = call(abus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties",
                 "Get", g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"), nullptr, why);
  }
  g_object_unref(abus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

void stop_bus() {
  // The launcher ends its bus, and the registry ends with the bus.
  end(g_launcher);
  end(g_session);
}

bool Object::has_state(const std::string& s) const {
  for (const auto& x : states)
    if (x == s) return true;
  return false;
}

std::string Object::said() const {
  std::string out = name;
  std::string t = text;
  // The three bytes are U+FFFC in UTF-8. Name "a" with text "b", mark, "c" gives "a b c"; a text
  // equal to the name is not said twice.
  for (std::size_t at; (at = t.find("\xef\xbf\xbc")) != std::string::npos;) t.replace(at, 3, " ");
  if (!t.empty() && t != name) out += (out.empty() ? "" : " ") + t;
  return out;
}

// A missing key leaves an empty or zero field, but a key holding another type makes nlohmann::json
// throw.
Object object_from(const nlohmann::json& o) {
  Object out;
  out.depth = o.value("depth", 0);
  out.role = o.value("role", "");
  out.name = o.value("name", "");
  out.text = o.value("text", "");
  if (o.contains("states"))
    for (const auto& s : o["states"]) out.states.push_back(s.get<std::string>());
  if (o.contains("attributes"))
    for (const auto& [k, v] : o["attributes"].items()) out.attributes[k] = v.get<std::string>();
  return out;
}

// A reader process and the lines it has written so far.
struct Reader {
  explicit Reader(const char* mode) {
    GError* err = nullptr;
    proc = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &err, VELMORA_A11Y_READER, mode, nullptr);
    if (!proc) {
      why = "cannot start the reader: " + message_of(err);
      return;
    }
    fd = g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(proc)));
    // read_some is called from the main loop's polling, where a blocking read would freeze the
    // window the reader is asking about.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~Reader() {
    if (!proc) return;
    // A listening reader would not stop by itself, and the wait below has no limit. The descriptor
    // belongs to the process's stream, so it is not closed here.
    if (!ended) g_subprocess_force_exit(proc);
    g_subprocess_wait(proc, nullptr, nullptr);
    g_object_unref(proc);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Takes what is there without waiting; whole lines go to `lines`. False at the end.
  bool read_some(std::vector<std::string>& lines) {
    if (!proc || ended) return false;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        // Bytes gather here across calls, as a read may stop mid-line: "x\ny" yields the line "x"
        // and keeps "y" until its newline comes.
        pending.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // End of file and real errors finish the reader; an empty pipe (EAGAIN) only ends this
      // round.
      if (n == 0) ended = true;
      else if (errno == EINTR) continue;
      else if (errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
      break;
    }
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // The call that returns false may still have added lines, so callers must use `lines` before
    // giving up.
    return !ended;
  }

  GSubprocess* proc = nullptr;
  int fd = -1;
  bool ended = false;
  std::string pending;
  std::string why;
};

std::vector<Object> read_tree(std::string& why, std::chrono::milliseconds limit) {
  if (!bus_started()) {
    why = "this process has no accessibility bus: run the test alone (its whole name in --gtest_filter)";
    return {};
  }
  Reader reader("tree");
  if (!reader.proc) {
    why = reader.why;
    return {};
  }
  std::vector<std::string> lines;
  // The reader asks this process too: its main loop answers while the reading runs.
  if (!velmora::ui::run_until([&] { return !reader.read_some(lines); }, limit)) {
    why = "the reading did not end";
    return {};
  }
  GError* err = nullptr;
  // Output can end before the process does, and the exit status may be asked for only once it has
  // exited normally.
  g_subprocess_wait(reader.proc, nullptr, &err);
  if (!g_subprocess_get_if_exited(reader.proc) || g_subprocess_get_exit_status(reader.proc) != 0) {
    why = "the reader failed";
    if (err) g_error_free(err);
    return {};
  }
  std::vector<Object> out;
  for (const auto& line : lines) {
    // Parsed without exceptions: a line that is not JSON comes back discarded and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(object_from(j));
  }
  if (out.empty()) why = "the bus showed nothing";
  return out;
}

std::vector<Object> page_objects(const std::vector<Object>& tree) {
  std::vector<Object> out;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (tree[i].role != "document web") continue;
    out.push_back(tree[i]);
    // In depth-first order a subtree is the run of deeper objects after its root: with depths 1,
    // 2, 3, 2, 1 and the document first, four objects are taken.
    for (std::size_t j = i + 1; j < tree.size() && tree[j].depth > tree[i].depth; ++j) out.push_back(tree[j]);
    break;
  }
  return out;
}

std::string dump(const std::vector<Object>& objects) {
  std::ostringstream out;
  // Indents are relative to the first object: with a base of 5, depth 7 gets four blanks, and
  // anything shallower than the base gets none.
  const int base = objects.empty() ? 0 : objects.front().depth;
  for (const auto& o : objects) {
    out << std::string(static_cast<std::size_t>(std::max(0, o.depth - base)) * 2, ' ') << "[" << o.role << "]";
    // Written as JSON so that quotes and line breaks are escaped and each object stays on one
    // line.
    if (!o.name.empty()) out << " name=" << nlohmann::json(o.name).dump();
    if (!o.text.empty()) out << " text=" << nlohmann::json(o.text).dump();
    for (const auto& [k, v] : o.attributes)
      if (k == "container-live" || k == "live" || k == "tag" || k == "class" || k == "xml-roles")
        out << " " << k << "=" << v;
    out << "\n";
  }
  return out.str();
}

Listener::Listener() : process_(std::make_unique<Reader>("listen")) {}
// Defined here because the header only declares Reader, and unique_ptr needs the whole type to
// delete it.
Listener::~Listener() = default;

void Listener::drain() {
  std::vector<std::string> lines;
  process_->read_some(lines);
  for (const auto& line : lines) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    // The ready line only sets the flag; it never appears among the events.
    if (j.value("type", "") == "ready") ready_ = true;
    else events_.push_back(std::move(j));
  }
}

bool Listener::ready(std::chrono::milliseconds limit) {
  if (!bus_started() || !process_->proc) return false;
  // The wait also stops when the reader ends, so `ready_` is tested again to tell that from
  // success.
  return velmora::ui::run_until([&] {
    drain();
    return ready_ || process_->ended;
  }, limit) && ready_;
}

const std::vector<nlohmann::json>& Listener::events() {
  drain();
  // The reference stays valid, but a later drain may grow the vector and invalidate references to
  // its elements.
  return events_;
}

std::optional<nlohmann::json> Listener::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                                 std::chrono::milliseconds limit) {
  std::optional<nlohmann::json> found;
  velmora::ui::run_until([&] {
    drain();
    // Scans from the first event on every round, so one heard before this call counts, and `match`
    // may see the same event many times.
    for (const auto& e : events_)
      if (match(e)) {
        found = e;
        return true;
      }
    // Tested after the scan, so events from the reader's last output are still matched; the result
    // is empty if none fits.
    return process_->ended;
  }, limit);
  return found;
}

}  // namespace velmora_test::a11y
