#pragma once
// The whole application in-process: the loopback market fakes, the endpoints table pointing
// at them, the real start-up (background thread and channels) and the window with `App`,
// HOME and XDG in the test's temporary folder.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/app.hpp"
#include "startup.hpp"
#include "support/fake_market.hpp"
#include "ui/window.hpp"

namespace velmora_test {

class AppRig {
 public:
  // `extra_endpoints`: more TOML lines for the endpoints table (maker, explorer, rpc...).
  explicit AppRig(FakeMarketOptions market = {}, const std::string& extra_endpoints = {});
  ~AppRig();

  // Runs a script in the page; its value as JSON text ("<error>" on failure).
  std::string js(const std::string& script);
  // Waits (running the main loop) until the script's value is `expected`.
  bool wait_js(const std::string& script, const std::string& expected,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
  // From now on, keeps in the page every value that the script `expression` takes, in order
  // (null ends a value without being kept): it is looked at after every change of the page,
  // so a text that is shown for one frame only is kept even when no wait looks at that time.
  void record(const std::string& name, const std::string& expression);
  // The values kept under `name`, as a JSON array.
  std::string recorded(const std::string& name);
  // Waits (running the main loop) until the values kept under `name` are `expected` (JSON).
  bool wait_recorded(const std::string& name, const std::string& expected,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Clicks the first element matching a CSS selector; false when there is none.
  bool click(const std::string& selector);
  // Types `text` into a field as a user would (value, caret at the end where the field has
  // one — a number field has none —, an input event).
  bool type(const std::string& selector, const std::string& text);
  // Saves a screenshot of the window into the test output folder; its path.
  std::filesystem::path screenshot(const std::string& name);
  // Lets the main loop run for a while.
  void pump(std::chrono::milliseconds d);
  // Resizes the window and waits until the page is `css_width` CSS px wide (the width itself
  // when 0; less under a text scale), then a moment for its layout; false if it never is.
  bool resize(int width, int height, int css_width = 0);
  // Asks for a new window size, as a user's drag or a window manager would, and waits until
  // the page's width has changed and held still for a moment: the width it settled at
  // ("<unchanged>" when it never moved). For sizes the window may refuse; a known width is
  // better waited for with resize.
  std::string resize_settled(int width, int height, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Stops the market-data thread while the window goes on, and waits for its end.
  void stop_market_data();
  // Holds the market-data thread in one of its handlers, as a stuck handler would: nothing is
  // published until the hold returned is dropped (five minutes at most, so that a failed test
  // still ends). Empty when the thread does not run.
  std::shared_ptr<void> hold_market_data();

  FakeMarket& market() { return *market_; }
  velmora::ui::Window& window() { return *window_; }
  velmora::InterfaceEnds& ends() { return background_->ends; }
  [[nodiscard]] const std::filesystem::path& config_dir() const { return config_; }
  // What start-up tells the window of the configuration folder (empty unless a test sets it).
  velmora::components::FolderNote& folder_note() { return folder_note_; }

 private:
  // Torn down in the application's order (velmora::shut_down), then the fakes.
  std::unique_ptr<FakeMarket> market_;
  std::optional<velmora::Background> background_;
  velmora::components::FolderNote folder_note_;
  std::unique_ptr<velmora::ui::Window> window_;
  std::filesystem::path config_;
};

// Writes the watchlist the next app starts with (its first symbol is selected); SOL with
// its token.
void start_with_watchlist(const std::vector<std::string>& symbols);

// A JavaScript string literal of `s`.
std::string js_string(const std::string& s);
// `s` as the page's JSON.stringify writes it, for comparing with what a script returns.
std::string quoted(const std::string& s);

// Whether a PNG shows more than one colour in its middle (a blank or unstyled window fails).
bool looks_drawn(const std::filesystem::path& png);

}  // namespace velmora_test
