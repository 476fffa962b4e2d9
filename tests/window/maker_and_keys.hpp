#pragma once
// What several window tests share: real key events through xdotool, and the maker's download
// server offering an update and one product notice.

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notice.hpp"
#include "support/http_server.hpp"
#include "ui/window.hpp"
#include "update_check.hpp"

namespace velmora_test {

// Runs xdotool with `args` while the main loop keeps running; true when it succeeded.
inline bool xdotool(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"xdotool"};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* err = nullptr;
  GSubprocess* p = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &err);
  if (!p) {
    ADD_FAILURE() << "xdotool: " << (err ? err->message : "cannot start");
    if (err) g_error_free(err);
    return false;
  }
  // Shared with the callback, which may come after a give-up.
  auto* done = new bool(false);
  g_subprocess_wait_async(p, nullptr, [](GObject*, GAsyncResult*, gpointer d) { *static_cast<bool*>(d) = true; }, done);
  const bool finished = velmora::ui::run_until([&] { return *done; }, std::chrono::seconds(60));
  const bool ok = finished && g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0;
  if (finished) delete done;
  g_object_unref(p);
  return ok;
}

// The maker's download server: version 0.2.0 for Linux, and the product's notice `notice_id`
// ("{app} keeps its files in ~/.config", with a link "Read").
struct UpdateAndNoticeServer {
  explicit UpdateAndNoticeServer(const std::string& notice_id) {
    nlohmann::json m = {{"version", "0.2.0"},
                        {"tag", "v0.2.0"},
                        {"platforms",
                         {{"macos", nlohmann::json::object()},
                          {"windows", nlohmann::json::object()},
                          {"linux", {{"linux-x86_64", {{"url", "https://downloads.test/velmora-0.2.0.tar.gz"}, {"sha256", "00"}}}}}}}};
    server.on(std::string(velmora::update_check::kManifestPath),
              [b = m.dump()](const HttpRequestSeen&) { return HttpReply::json(b); });
    const nlohmann::json notice = {{"id", notice_id},
                                   {"text", "{app} keeps its files in ~/.config"},
                                   {"url", "https://maker.test/n"},
                                   {"link_text", "Read"}};
    server.on(std::string(velmora::notice::kProductNoticePath),
              [b = notice.dump()](const HttpRequestSeen&) { return HttpReply::json(b); });
  }
  [[nodiscard]] std::string endpoints() const { return "maker = \"" + server.base_url() + "\"\n"; }
  HttpServer server;
};

}  // namespace velmora_test
