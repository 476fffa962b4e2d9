#include "components/banners.hpp"

#include <fmt/format.h>

#include "links.hpp"
#include "ui/window.hpp"
#include "version.hpp"

namespace velmora::components {

std::string banner_text_id() {
  static unsigned next = 0;
  return fmt::format("banner-text-{}", ++next);
}

namespace {

// Every banner is an alert named by its text: a screen reader says the text as the banner
// appears, and finds it again by that name.
ui::Node banner_box(std::string_view classes, const std::string& text_id) {
  return ui::h("div").cls(classes).attr("role", "alert").attr("aria-labelledby", text_id);
}

}  // namespace

void open_web_link(const ui::ComponentBase& from, const std::string& link) {
  if (!is_web_link(link)) return;
  if (auto* desktop = from.context<ui::Desktop*>(); desktop && *desktop) (void)(*desktop)->open_uri(link);
}

ui::Node UpdateBanner::render() {
  const auto& info = props().update.get();
  if (!info || props().dismissed.get()) return {};
  const std::string url = info->url;
  auto dismissed = props().dismissed;
  return banner_box("banner", text_id_)
      .child(ui::h("span")
                 .cls("banner-text")
                 .attr("id", text_id_)
                 .text("Velmora ")
                 .child(ui::h("strong").text(info->version))
                 .text(fmt::format(" is available (you have {}).", kVersion)))
      .child(ui::h("button").cls("banner-link").text("Download").on_click([this, url] { open_web_link(*this, url); }))
      .child(ui::h("button").cls("banner-dismiss").focus_heir(kBannerHeirs).label("Dismiss the update notice").on_click([dismissed]() mutable {
        dismissed.set(true);
      }));
}

ui::Node NoticeBanner::render() {
  const auto& n = props().notice.get();
  if (!n) return {};
  auto banner = banner_box("banner notice", text_id_)
                    .child(ui::h("span").cls("banner-text").attr("id", text_id_).text(n->text));
  if (n->url) {
    const std::string url = *n->url;
    banner.child(ui::h("button")
                     .cls("banner-link")
                     .text(n->link_text ? *n->link_text : std::string("Open"))
                     .on_click([this, url] { open_web_link(*this, url); }));
  }
  auto signal = props().notice;
  const std::string id = n->id;
  banner.child(ui::h("button").cls("banner-dismiss").focus_heir(kBannerHeirs).label("Dismiss the notice").on_click([signal, id]() mutable {
    // Kept for the run at once and written on the store's own worker: the store's folder may
    // be on a share that does not answer, and neither the window nor its runtime waits for it.
    notice::dismiss_later(id);
    signal.set(std::nullopt);
  }));
  return banner;
}

ui::Node AlertBanner::render() {
  return banner_box("banner alert", text_id_)
      .child(ui::h("span").cls("banner-text").attr("id", text_id_).text(props().text));
}

}  // namespace velmora::components
