/*
 * Starts the real application inside the test process against loopback fakes, then drives its page
 * by evaluating scripts. The endpoints variable is set before the background starts, and the
 * window takes its contexts from that background. Page actions and checks go through js and
 * compare the JSON text it returns, while waits repeat such a check in run_until so the main loop
 * keeps running. Screenshots are judged by sampling the colours of their pixels.
 */
#include "window/app_rig.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/app.hpp"
#include "model.hpp"
#include "support/temp_folder.hpp"
#include "ui/batch.hpp"
#include "window/display.hpp"

namespace velmora_test {

void start_with_watchlist(const std::vector<std::string>& symbols) {
  std::vector<velmora_core::Asset> assets;
  for (const auto& s : symbols) {
    velmora_core::Asset a{s, std::nullopt};
    if (s == "SOL") a.jupiter = velmora_core::JupToken{FakeMarket::kSolMint, 9, "Wrapped SOL"};
    assets.push_back(std::move(a));
  }
  const auto folder = Display::home() / ".config" / "velmora";
  std::filesystem::create_directories(folder);
  write_text(folder / "watchlist.json", velmora_core::write_watchlist(assets));
}

// Non-ASCII characters stay as UTF-8; text that is not valid UTF-8 makes dump throw.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// The surrounding quotes are part of the result, so callers splice it into a script without adding
// their own.
std::string js_string(const std::string& s) {
  std::string out;
  velmora::ui::append_json_string(out, s);
  return out;
}

AppRig::AppRig(FakeMarketOptions market, const std::string& extra_endpoints)
    : market_(std::make_unique<FakeMarket>(std::move(market))) {
  const auto& home = Display::home();
  config_ = home / ".config" / "velmora";
  auto endpoints = market_->write_endpoints(home, extra_endpoints);
  // The last argument replaces a value left by an earlier rig in the same process.
  setenv("VELMORA_ENDPOINTS", endpoints.c_str(), 1);
  background_.emplace(velmora::start_background());
  auto contexts = background_->contexts();
  // The note must go in before the contexts are moved into the window.
  contexts.put(folder_note_);
  window_ = std::make_unique<velmora::ui::Window>(velmora::window_config(), std::move(contexts),
                                                  velmora::ui::component<velmora::components::App>({}));
  window_->show();
  velmora::ui::run_until([&] { return window_->ready(); }, std::chrono::seconds(60));
}

AppRig::~AppRig() {
  // Waited for, unlike in the application: the process goes on, and its exit must not race
  // a thread that still runs.
  velmora::shut_down(window_, background_, true);
}

void AppRig::stop_market_data() {
  background_->control->stop();
  background_->control->wait_ended();
}

std::shared_ptr<void> AppRig::hold_market_data() {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  if (!background_->control->post_market([released] { released.wait_for(std::chrono::minutes(5)); })) return {};
  // The pointer owns nothing to free: its deleter fulfils the promise, which wakes the handler,
  // and the captured `release` keeps the promise alive until then. Copies share the hold, so the
  // last one dropped ends it.
  return {release.get(), [release](void*) { release->set_value(); }};
}

// "<error>" is not valid JSON, so it can never equal a value that a script returned.
std::string AppRig::js(const std::string& script) { return window_->eval(script).value_or("<error>"); }

bool AppRig::wait_js(const std::string& script, const std::string& expected, std::chrono::milliseconds limit) {
  // The comparison is on JSON text, so an expected string needs its quotes.
  return velmora::ui::run_until([&] { return js(script) == expected; }, limit);
}

void AppRig::record(const std::string& name, const std::string& expression) {
  const std::string key = js_string(name);
  // Recording again under a name disconnects the old observer and starts an empty list. An
  // expression that throws counts as null. A value is kept only when it differs from the one
  // before: a, a, null, a gives [a, a], because null resets `last`. The closing look() catches the
  // value already on the page.
  js("(function(){var rs=window.__records||(window.__records={});"
     "var os=window.__recorders||(window.__recorders={});"
     "if(os[" + key + "])os[" + key + "].disconnect();"
     "var kept=rs[" + key + "]=[];var last=null;"
     "var look=function(){var v=null;try{v=(" + expression + ");}catch(_){}"
     "if(v!==null&&v!==undefined&&v!==last)kept.push(v);last=v===undefined?null:v;};"
     "os[" + key + "]=new MutationObserver(look);"
     "os[" + key + "].observe(document.documentElement,{subtree:true,childList:true,characterData:true,attributes:true});"
     "look();return true;})()");
}

std::string AppRig::recorded(const std::string& name) {
  // Gives "null" when nothing was recorded under the name in this page, as opposed to "[]" when no
  // value was kept.
  return js("(window.__records||{})[" + js_string(name) + "]||null");
}

bool AppRig::wait_recorded(const std::string& name, const std::string& expected, std::chrono::milliseconds limit) {
  return velmora::ui::run_until([&] { return recorded(name) == expected; }, limit);
}

bool AppRig::click(const std::string& selector) {
  return js("(function(){var e=document.querySelector(" + js_string(selector) +
            ");if(!e)return false;e.click();return true;})()") == "true";
}

bool AppRig::type(const std::string& selector, const std::string& text) {
  // Assigning `value` fires no event, so the input event is sent by hand, after the caret is
  // placed.
  return js("(function(){var e=document.querySelector(" + js_string(selector) +
            ");if(!e)return false;e.focus();e.value=" + js_string(text) +
            ";try{e.setSelectionRange(e.value.length,e.value.length);}catch(_){}"
            "e.dispatchEvent(new Event('input',{bubbles:true}));return true;})()") == "true";
}

void AppRig::pump(std::chrono::milliseconds d) {
  velmora::ui::run_until([] { return false; }, d);
}

bool AppRig::resize(int width, int height, int css_width) {
  gtk_window_resize(GTK_WINDOW(window().gtk_window()), width, height);
  // At text scale 1.5, a window 960 wide is waited for as 640 CSS px.
  if (!wait_js("window.innerWidth", std::to_string(css_width > 0 ? css_width : width), std::chrono::seconds(60))) return false;
  pump(std::chrono::milliseconds(300));
  return true;
}

std::string AppRig::resize_settled(int width, int height, std::chrono::milliseconds limit) {
  const std::string before = js("window.innerWidth");
  gtk_window_resize(GTK_WINDOW(window().gtk_window()), width, height);
  if (!velmora::ui::run_until([&] { return js("window.innerWidth") != before; }, limit)) return "<unchanged>";
  // A window manager may hand over the size in steps: the width counts once it holds.
  std::string now = js("window.innerWidth");
  // `last` starts empty, so at least one pause is made. Readings of 900, 800, 800 return 800.
  // `limit` covers only the first change, not this settling.
  for (std::string last; now != last;) {
    last = now;
    pump(std::chrono::milliseconds(300));
    now = js("window.innerWidth");
  }
  return now;
}

std::filesystem::path AppRig::screenshot(const std::string& name) {
  // The page's next frame drawn (two animation frames from now, so a batch or a resize just
  // made is in it), then a moment for the window to show it.
  js("window.__framed = false, requestAnimationFrame(() => requestAnimationFrame(() => { window.__framed = true; })), 0");
  // Testing for anything but "false" also ends the wait when the script fails.
  velmora::ui::run_until([&] { return js("window.__framed") != "false"; }, std::chrono::seconds(60));
  pump(std::chrono::milliseconds(300));
  auto path = Display::output_dir() / (name + ".png");
  // Under a heavy load the window may show that frame well after the page drew it: the
  // picture is taken again until it has content, and a window that stays blank stays so.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The first picture is taken whatever the time; after the deadline the path is returned even if
  // the picture is blank, so callers check it with looks_drawn.
  while (!(window_->snapshot_png(path.string()) && looks_drawn(path)) && std::chrono::steady_clock::now() < end)
    pump(std::chrono::milliseconds(200));
  return path;
}

bool looks_drawn(const std::filesystem::path& png) {
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &err);
  if (!pb) {
    if (err) g_error_free(err);
    return false;
  }
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  // Rows may be padded, so a row's start is found by the stride, not by width times channels.
  const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  std::set<std::uint32_t> colours;
  // Skips an eighth at each edge and samples every seventh pixel: a height of 940 gives rows 117
  // to 817.
  for (int y = h / 8; y < h - h / 8; y += 7)
    for (int x = w / 8; x < w - w / 8; x += 7) {
      const guchar* p = px + y * stride + x * n;
      colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
    }
  // The pixels belong to the pixbuf, so it is released only after the sampling.
  g_object_unref(pb);
  // At least nine distinct colours are needed; alpha is not counted.
  return colours.size() > 8;
}

}  // namespace velmora_test
