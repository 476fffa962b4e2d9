#include "window/app_rig.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <set>

#include "components/app.hpp"
#include "ui/batch.hpp"
#include "window/display.hpp"

namespace velmora_test {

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
  setenv("VELMORA_ENDPOINTS", endpoints.c_str(), 1);
  background_.emplace(velmora::start_background());
  window_ = std::make_unique<velmora::ui::Window>(velmora::window_config(), background_->ends.contexts(),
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

std::string AppRig::js(const std::string& script) { return window_->eval(script).value_or("<error>"); }

bool AppRig::wait_js(const std::string& script, const std::string& expected, std::chrono::milliseconds limit) {
  return velmora::ui::run_until([&] { return js(script) == expected; }, limit);
}

bool AppRig::click(const std::string& selector) {
  return js("(function(){var e=document.querySelector(" + js_string(selector) +
            ");if(!e)return false;e.click();return true;})()") == "true";
}

bool AppRig::type(const std::string& selector, const std::string& text) {
  return js("(function(){var e=document.querySelector(" + js_string(selector) +
            ");if(!e)return false;e.focus();e.value=" + js_string(text) +
            ";try{e.setSelectionRange(e.value.length,e.value.length);}catch(_){}"
            "e.dispatchEvent(new Event('input',{bubbles:true}));return true;})()") == "true";
}

void AppRig::pump(std::chrono::milliseconds d) {
  velmora::ui::run_until([] { return false; }, d);
}

std::filesystem::path AppRig::screenshot(const std::string& name) {
  // Two rounds of the main loop so the last batch is painted.
  js("0");
  pump(std::chrono::milliseconds(300));
  auto path = Display::output_dir() / (name + ".png");
  window_->snapshot_png(path.string());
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
  const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  std::set<std::uint32_t> colours;
  for (int y = h / 8; y < h - h / 8; y += 7)
    for (int x = w / 8; x < w - w / 8; x += 7) {
      const guchar* p = px + y * stride + x * n;
      colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
    }
  g_object_unref(pb);
  return colours.size() > 8;
}

}  // namespace velmora_test
