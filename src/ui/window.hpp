#pragma once
// The desktop host: a GTK 3 window with a menu bar and a WebKitGTK 4.1 view that shows the
// app page (served from the velmora:// scheme under a strict Content-Security-Policy) and
// runs the page script; the component root renders into it. The view never navigates
// anywhere else, opens no window and takes no drop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/component.hpp"
#include "ui/root.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmora::ui {

struct WindowConfig {
  std::string title;
  int width = 800;   // inner size, logical pixels
  int height = 600;
  std::string head;  // added to the page's head
  // The least size of the page: its width in CSS px (the window grows it by the desktop's
  // text scale, by which the page is zoomed), its height in logical pixels. 0: none.
  int min_width = 0;
  int min_height = 0;
};

// What the desktop offers the interface: the clipboard and the default link handler.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Puts `text` on the clipboard; false when it could not.
  virtual bool set_clipboard(std::string_view text) = 0;
  // Opens `uri` with the user's default handler; false when it could not.
  virtual bool open_uri(std::string_view uri) = 0;
};

// The interface runtime of the window: an io_context with its own workers (by default one
// per core), and the GTK main loop as the main thread.
// Shutdown order: the destructor stops the io_context and joins its workers. Nothing posted
// here may wait on a disk or another process (file work goes to a files::FileWorker), so the
// join never waits on a share that stopped answering.
class GtkRuntime : public Runtime {
 public:
  explicit GtkRuntime(int workers = 0);
  ~GtkRuntime() override;
  boost::asio::io_context& io() override;
  void post_main(std::function<void()> fn) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens the display; false (with the reason) when there is none.
bool init_display(std::string& why);

// Shutdown order (the destructor): the component root (its components and their tasks),
// the GTK window if it is still there, then the run's store (its tasks end), the desktop and
// last the runtime, whose workers are joined.
class Window {
 public:
  // Builds the window and its view and mounts `top` with `contexts` (a `Desktop` is added
  // to them). The page loads when the main loop runs.
  Window(WindowConfig config, Contexts contexts, Node top);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window and runs the main loop until the window is closed.
  void run();
  void show();
  // Brings the window to the front, as far as the desktop allows.
  void present();

  // For tests: runs a script in the page, waits for its value (as JSON text) while the
  // main loop runs; none on a script error.
  std::optional<std::string> eval(std::string_view script);
  // True once the page script reported ready and the first batch was applied.
  [[nodiscard]] bool ready() const;
  // Writes a PNG of the view; false when it could not.
  bool snapshot_png(const std::string& path);
  [[nodiscard]] GtkWidget* gtk_window() const;
  [[nodiscard]] WebKitWebView* view() const;
  [[nodiscard]] Root& root();
  [[nodiscard]] Runtime& runtime();
  [[nodiscard]] Desktop& desktop();
  // Navigations the view refused (tests).
  [[nodiscard]] int refused_navigations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs the main loop until `done` is true or `limit` passed; the value of `done`.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace velmora::ui
