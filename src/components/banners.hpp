#pragma once
// The banners at the top of the main column: the update, the notice, and alerts.

#include <optional>
#include <string>
#include <string_view>

#include "notice.hpp"
#include "ui/component.hpp"
#include "update_check.hpp"

namespace velmora::components {

// Opens `link` with the desktop's default handler when it is an absolute http or https
// address; anything else (a file, a custom scheme, a relative text) is not opened.
void open_web_link(const ui::ComponentBase& from, const std::string& link);

// The focus heirs of a dismissed banner: the next banner's dismiss button, else the top of
// the panel under the banners.
inline constexpr std::string_view kBannerHeirs = "banners";
// The top of a panel under the banners, ready to take the focus from a dismissed banner.
inline ui::Node panel_top() { return ui::h("header").cls("top").attr("tabindex", "-1").focus_heir(kBannerHeirs); }

// A new id for the text of a banner, unique in the process: the banner is named by it.
std::string banner_text_id();

struct UpdateBannerProps {
  ui::Signal<std::optional<update_check::UpdateInfo>> update;
  ui::Signal<bool> dismissed;
  friend bool operator==(const UpdateBannerProps&, const UpdateBannerProps&) = default;
};

class UpdateBanner : public ui::Component<UpdateBannerProps> {
 public:
  ui::Node render() override;

 private:
  std::string text_id_ = banner_text_id();
};

struct NoticeBannerProps {
  ui::Signal<std::optional<notice::Notice>> notice;
  friend bool operator==(const NoticeBannerProps&, const NoticeBannerProps&) = default;
};

class NoticeBanner : public ui::Component<NoticeBannerProps> {
 public:
  ui::Node render() override;

 private:
  std::string text_id_ = banner_text_id();
};

// A line the user must act on (a stopped part of the app, a replaced folder): no link, no
// dismissal.
struct AlertBannerProps {
  std::string text;
  friend bool operator==(const AlertBannerProps&, const AlertBannerProps&) = default;
};

class AlertBanner : public ui::Component<AlertBannerProps> {
 public:
  ui::Node render() override;

 private:
  std::string text_id_ = banner_text_id();
};

}  // namespace velmora::components
