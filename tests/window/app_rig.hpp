#pragma once
// The whole application in-process: the loopback market fakes, the endpoints table pointing
// at them, the real start-up (background thread and channels) and the window with `App`,
// HOME and XDG in the test's temporary folder.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
  // Clicks the first element matching a CSS selector; false when there is none.
  bool click(const std::string& selector);
  // Types `text` into a field as a user would (value, caret at the end where the field has
  // one — a number field has none —, an input event).
  bool type(const std::string& selector, const std::string& text);
  // Saves a screenshot of the window into the test output folder; its path.
  std::filesystem::path screenshot(const std::string& name);
  // Lets the main loop run for a while.
  void pump(std::chrono::milliseconds d);

  // Stops the market-data thread while the window goes on, and waits for its end.
  void stop_market_data();

  FakeMarket& market() { return *market_; }
  velmora::ui::Window& window() { return *window_; }
  velmora::InterfaceEnds& ends() { return background_->ends; }
  [[nodiscard]] const std::filesystem::path& config_dir() const { return config_; }

 private:
  // Torn down in the application's order (velmora::shut_down), then the fakes.
  std::unique_ptr<FakeMarket> market_;
  std::optional<velmora::Background> background_;
  std::unique_ptr<velmora::ui::Window> window_;
  std::filesystem::path config_;
};

// A JavaScript string literal of `s`.
std::string js_string(const std::string& s);

// Whether a PNG shows more than one colour in its middle (a blank or unstyled window fails).
bool looks_drawn(const std::filesystem::path& png);

}  // namespace velmora_test
