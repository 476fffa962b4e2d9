#include "components/banners.hpp"

#include <fmt/format.h>

#include "links.hpp"
#include "ui/window.hpp"
#include "version.hpp"

namespace velmora::components {

void open_web_link(const ui::ComponentBase& from, const std::string& link) {
  if (!is_web_link(link)) return;
  if (auto* desktop = from.context<ui::Desktop*>(); desktop && *desktop) (void)(*desktop)->open_uri(link);
}

ui::Node UpdateBanner::render() {
  const auto& info = props().update.get();
  if (!info || props().dismissed.get()) return {};
  const std::string url = info->url;
  auto dismissed = props().dismissed;
  return ui::h("div")
      .cls("banner")
      .child(ui::h("span")
                 .cls("banner-text")
                 .text("Velmora ")
                 .child(ui::h("strong").text(info->version))
                 .text(fmt::format(" is available (you have {}).", kVersion)))
      .child(ui::h("button").cls("banner-link").text("Download").on_click([this, url] { open_web_link(*this, url); }))
      .child(ui::h("button").cls("banner-dismiss").text("\u00d7").on_click([dismissed]() mutable {
        dismissed.set(true);
      }));
}

ui::Node NoticeBanner::render() {
  const auto& n = props().notice.get();
  if (!n) return {};
  auto banner = ui::h("div").cls("banner notice").child(ui::h("span").cls("banner-text").text(n->text));
  if (n->url) {
    const std::string url = *n->url;
    banner.child(ui::h("button")
                     .cls("banner-link")
                     .text(n->link_text ? *n->link_text : std::string("Open"))
                     .on_click([this, url] { open_web_link(*this, url); }));
  }
  auto signal = props().notice;
  const std::string id = n->id;
  banner.child(ui::h("button").cls("banner-dismiss").text("\u00d7").on_click([signal, id]() mutable {
    notice::dismiss(id);
    signal.set(std::nullopt);
  }));
  return banner;
}

ui::Node AlertBanner::render() {
  return ui::h("div").cls("banner alert").attr("role", "alert").child(ui::h("span").cls("banner-text").text(props().text));
}

}  // namespace velmora::components
