// The update and notice banners in the whole application, against a loopback maker server:
// remote text shown as plain text, the dismiss buttons, the store of dismissed notices
// across runs, and which remote links reach the desktop's default handler. The alerts: a
// market-data thread that stopped, a configuration folder replaced under the app, and the
// folder's alerts in full at 640 px.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "market_data.hpp"
#include "notice.hpp"
#include "platform/instance.hpp"
#include "startup.hpp"
#include "support/fake_market.hpp"
#include "support/http_server.hpp"
#include "support/hung_share.hpp"
#include "support/temp_folder.hpp"
#include "ui/window.hpp"
#include "update_check.hpp"
#include "window/app_rig.hpp"
#include "window/uri_catcher.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_test::HttpReply;
using velmora_test::HttpRequestSeen;

using velmora_test::quoted;

std::string manifest(const std::string& version, const std::string& linux_url) {
  nlohmann::json m = {{"version", version},
                      {"tag", "v" + version},
                      {"platforms",
                       {{"macos", nlohmann::json::object()},
                        {"windows", nlohmann::json::object()},
                        {"linux", {{"linux-x86_64", {{"url", linux_url}, {"sha256", "00"}}}}}}}};
  return m.dump();
}

// The maker's download server: the manifest and the product's notice (the general notice
// and anything else answer 404).
struct Maker {
  // `hold`: when given, each answer waits until it opens.
  Maker(std::string manifest_body, std::string notice_body, std::shared_ptr<velmora_test::Gate> hold = {}) {
    if (!manifest_body.empty())
      server.on(std::string(velmora::update_check::kManifestPath),
                [b = std::move(manifest_body), hold](const HttpRequestSeen&) { return HttpReply::json(b).held(hold); });
    server.on(std::string(velmora::notice::kProductNoticePath),
              [b = std::move(notice_body), hold](const HttpRequestSeen&) { return HttpReply::json(b).held(hold); });
  }
  [[nodiscard]] std::string endpoints() const { return "maker = \"" + server.base_url() + "\"\n"; }
  [[nodiscard]] std::size_t asked(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
  velmora_test::HttpServer server;
};

std::filesystem::path store_path() {
  return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "brennick" / "dismissed-notices.json";
}

constexpr const char* kUpdateBanner = "main.app > .banner:not(.notice)";
constexpr const char* kNoticeBanner = "main.app > .banner.notice";

std::string present(const std::string& selector) { return "!!document.querySelector('" + selector + "')"; }

// The classes of the main column's children, in order.
constexpr const char* kColumn = "Array.from(document.querySelector('main.app').children).map(e=>e.className)";

TEST(BannersWindow, UpdateAndNoticeShowRemoteTextPlainlyAndDismiss) {
  unsetenv("DISABLE_UPDATE_CHECK");
  velmora_test::UriCatcher browser;
  const std::string version = "1.0.0-<b>x</b><img src=x onerror=alert(1)>";
  Maker maker(manifest(version, "https://downloads.test/velmora-1.0.0.tar.gz"),
              R"({"id":"notice-7","text":"{app} 0.2 is coming <i>soon</i>","url":"https://maker.test/news","link_text":"Read more"})");
  velmora_test::AppRig app({}, maker.endpoints());

  // The update banner first (after 3 s), then the notice under it (after 4 s).
  ASSERT_TRUE(app.wait_js(present(kUpdateBanner), "true", 60s));
  EXPECT_EQ(app.js(std::string("document.querySelector('") + kUpdateBanner + " strong').textContent"), quoted(version));
  EXPECT_EQ(app.js(std::string("document.querySelector('") + kUpdateBanner + " strong').childElementCount"), "0");
  EXPECT_EQ(app.js("document.querySelectorAll('img, b').length"), "0");
  EXPECT_EQ(app.js(std::string("document.querySelector('") + kUpdateBanner + " .banner-text').textContent"),
            quoted("Velmora " + version + " is available (you have 0.1.3)."));
  ASSERT_TRUE(app.wait_js(present(kNoticeBanner), "true", 60s));
  EXPECT_EQ(app.js(kColumn + std::string(".slice(0,3)")), R"(["banner","banner notice","tabs"])");
  EXPECT_EQ(app.js(std::string("document.querySelector('") + kNoticeBanner + " .banner-text').textContent"),
            quoted("Velmora 0.2 is coming <i>soon</i>"));
  EXPECT_EQ(app.js("document.querySelectorAll('i').length"), "0");
  EXPECT_EQ(app.js(std::string("document.querySelector('") + kNoticeBanner + " .banner-link').textContent"),
            quoted("Read more"));
  // Both lookups asked once, the general notice not at all.
  EXPECT_EQ(maker.asked(velmora::update_check::kManifestPath), 1u);
  EXPECT_EQ(maker.asked(velmora::notice::kProductNoticePath), 1u);
  EXPECT_EQ(maker.asked(velmora::notice::kGeneralNoticePath), 0u);

  auto shot = app.screenshot("banners");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;

  // The two https links reach the desktop's default handler; the page stays.
  const std::string page = app.js("location.href");
  ASSERT_TRUE(app.click(std::string(kNoticeBanner) + " .banner-link"));
  ASSERT_TRUE(browser.wait_for(1));
  ASSERT_TRUE(app.click(std::string(kUpdateBanner) + " .banner-link"));
  ASSERT_TRUE(browser.wait_for(2));
  EXPECT_EQ(browser.uris(), (std::vector<std::string>{"https://maker.test/news",
                                                      "https://downloads.test/velmora-1.0.0.tar.gz?src=updater"}));
  EXPECT_EQ(app.js("location.href"), page);

  // The notice's "×" stores its id and hides it; the update banner stays until its own "×".
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  ASSERT_TRUE(app.click(std::string(kNoticeBanner) + " .banner-dismiss"));
  ASSERT_TRUE(app.wait_js(present(kNoticeBanner), "false", 60s));
  // Stored off the window's thread.
  ASSERT_TRUE(velmora::ui::run_until([] { return std::filesystem::exists(store_path()); }, 60s));
  EXPECT_EQ(velmora_test::read_text(store_path()), R"(["notice-7"])");
  EXPECT_EQ(app.js(present(kUpdateBanner)), "true");
  ASSERT_TRUE(app.click(std::string(kUpdateBanner) + " .banner-dismiss"));
  ASSERT_TRUE(app.wait_js(present(kUpdateBanner), "false", 60s));
  EXPECT_EQ(app.js(kColumn + std::string("[0]")), quoted("tabs"));
  EXPECT_EQ(velmora_test::read_text(store_path()), R"(["notice-7"])");
}

// The web process dies and the page is mounted afresh: what the run learnt stays. Neither
// lookup is made again, the dismissed update banner stays hidden and the notice shows.
TEST(BannersWindow, AWebProcessCrashKeepsTheLookupsAndDismissalsOfTheRun) {
  unsetenv("DISABLE_UPDATE_CHECK");
  Maker maker(manifest("0.1.4", "https://downloads.test/velmora-0.1.4.tar.gz"),
              R"({"id":"notice-9","text":"Maintenance tonight"})");
  velmora_test::AppRig app({}, maker.endpoints());
  ASSERT_TRUE(app.wait_js(present(kUpdateBanner), "true", 60s));
  ASSERT_TRUE(app.wait_js(present(kNoticeBanner), "true", 60s));
  ASSERT_TRUE(app.click(std::string(kUpdateBanner) + " .banner-dismiss"));
  ASSERT_TRUE(app.wait_js(present(kUpdateBanner), "false", 60s));

  app.js("window.__before_crash = true");
  webkit_web_view_terminate_web_process(app.window().view());
  // A new page: the marker is gone and the app is shown again.
  ASSERT_TRUE(app.wait_js("window.__before_crash === undefined && !!document.querySelector('main.app nav.tabs')",
                          "true", 60s));
  // Longer than both lookups wait before they ask.
  app.pump(6s);
  EXPECT_EQ(maker.asked(velmora::update_check::kManifestPath), 1u);
  EXPECT_EQ(maker.asked(velmora::notice::kProductNoticePath), 1u);
  EXPECT_EQ(app.js(present(kUpdateBanner)), "false");
  EXPECT_EQ(app.js(present(kNoticeBanner)), "true");
  EXPECT_EQ(app.js(std::string("document.querySelector('") + kNoticeBanner + " .banner-text').textContent"),
            quoted("Maintenance tonight"));
}

// The web process dies right after the window appeared, before either lookup answered (the
// maker holds both answers until the page is gone): the lookups belong to the run, so the
// page mounted again shows both banners, and neither lookup asks twice.
TEST(BannersWindow, AWebProcessCrashBeforeTheLookupsAnswerStillShowsBothBanners) {
  unsetenv("DISABLE_UPDATE_CHECK");
  auto answers = std::make_shared<velmora_test::Gate>();
  Maker maker(manifest("0.1.4", "https://downloads.test/velmora-0.1.4.tar.gz"),
              R"({"id":"notice-11","text":"Gate maintenance at 02:00"})", answers);
  velmora_test::AppRig app({}, maker.endpoints());
  const std::string before = app.js("document.querySelectorAll('.banner').length");

  app.js("window.__before_crash = true");
  webkit_web_view_terminate_web_process(app.window().view());
  // The page that asked is gone: the answers may come now (at once, well inside the 5 s that
  // each lookup waits for its answer).
  answers->open();
  ASSERT_EQ(before, "0");
  ASSERT_TRUE(app.wait_js("window.__before_crash === undefined && !!document.querySelector('main.app nav.tabs')",
                          "true", 60s));
  ASSERT_TRUE(app.wait_js(present(kUpdateBanner), "true", 60s));
  ASSERT_TRUE(app.wait_js(present(kNoticeBanner), "true", 60s));
  EXPECT_EQ(app.js(std::string("document.querySelector('") + kUpdateBanner + " strong').textContent"), quoted("0.1.4"));
  EXPECT_EQ(app.js(std::string("document.querySelector('") + kNoticeBanner + " .banner-text').textContent"),
            quoted("Gate maintenance at 02:00"));
  app.pump(1s);
  EXPECT_EQ(maker.asked(velmora::update_check::kManifestPath), 1u);
  EXPECT_EQ(maker.asked(velmora::notice::kProductNoticePath), 1u);
  EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot("banners-after-early-crash")));
}

// A run after the notice was dismissed: the store from before, the same notice on the
// server, and no banner.
TEST(BannersWindow, DismissedNoticeStaysHiddenInTheNextRun) {
  unsetenv("DISABLE_UPDATE_CHECK");
  std::filesystem::create_directories(store_path().parent_path());
  velmora_test::write_text(store_path(), R"(["older","notice-7"])");
  Maker maker("", R"({"id":"notice-7","text":"{app} 0.2 is coming","url":"https://maker.test/news"})");
  velmora_test::AppRig app({}, maker.endpoints());

  ASSERT_TRUE(velmora::ui::run_until([&] { return maker.asked(velmora::notice::kProductNoticePath) >= 1; }, 60s));
  // The answer was read and judged on the main loop; give it ample time to show anything.
  app.pump(2s);
  EXPECT_EQ(app.js(present(kNoticeBanner)), "false");
  EXPECT_EQ(app.js("document.querySelectorAll('.banner').length"), "0");
  EXPECT_EQ(maker.asked(velmora::notice::kGeneralNoticePath), 0u);
  EXPECT_EQ(velmora_test::read_text(store_path()), R"(["older","notice-7"])");
}

// A notice linking to a local file: its button opens nothing, while the update banner's
// https link, clicked after it, does reach the handler (which would take a file too).
TEST(BannersWindow, NoticeLinkToALocalFileIsNotOpened) {
  unsetenv("DISABLE_UPDATE_CHECK");
  velmora_test::UriCatcher browser;
  Maker maker(manifest("0.1.4", "https://downloads.test/velmora-0.1.4.tar.gz"),
              R"({"id":"notice-8","text":"Read this","url":"file:///etc/passwd","link_text":"Passwords"})");
  velmora_test::AppRig app({}, maker.endpoints());

  ASSERT_TRUE(app.wait_js(present(kNoticeBanner), "true", 60s));
  ASSERT_TRUE(app.wait_js(present(kUpdateBanner), "true", 60s));
  EXPECT_EQ(app.js(std::string("document.querySelector('") + kUpdateBanner + " strong').textContent"), quoted("0.1.4"));
  const std::string page = app.js("location.href");
  ASSERT_TRUE(app.click(std::string(kNoticeBanner) + " .banner-link"));
  app.pump(500ms);
  ASSERT_TRUE(app.click(std::string(kUpdateBanner) + " .banner-link"));
  ASSERT_TRUE(browser.wait_for(1));
  app.pump(1s);
  EXPECT_EQ(browser.uris(), std::vector<std::string>{"https://downloads.test/velmora-0.1.4.tar.gz?src=updater"});
  EXPECT_EQ(app.js("location.href"), page);
  // The banner stays, as after a link that failed to open.
  EXPECT_EQ(app.js(present(kNoticeBanner)), "true");
}

// The texts of the alerts at the top of the main column, in order, joined by " | " (as JSON).
constexpr const char* kAlerts =
    "Array.from(document.querySelectorAll('main.app > .banner.alert')).map(e=>e.textContent).join(' | ')";

TEST(BannersWindow, AStoppedMarketDataThreadAndAReplacedFolderAreSaidAtTheTop) {
  namespace ch = velmora_core::channel;
  namespace md = velmora_core::market_data;
  velmora_test::FakeMarket market;
  const auto& home = velmora_test::Display::home();
  setenv("VELMORA_ENDPOINTS", market.write_endpoints(home).c_str(), 1);
  const auto folder = home / ".config" / "velmora";
  std::filesystem::create_directories(folder);

  // The thread body as start-up runs it, its coordinator unable to make its HTTPS client.
  auto [m_tx, m_rx] = ch::make_watch(velmora_core::MarketSnapshot::make_default());
  auto [mc_tx, mc_rx] = ch::make_queue<velmora_core::market::MarketCmd>(velmora_core::market::kCommandCapacity);
  auto [t_tx, t_rx] = ch::make_watch(velmora_core::trade::TradeState{});
  auto [tc_tx, tc_rx] = ch::make_queue<velmora_core::trade::TradeCmd>(16);
  auto [s_tx, s_rx] = ch::make_watch(velmora_core::scanner::ScanSnapshot{});
  auto control = std::make_shared<md::Control>();
  md::Inputs in{velmora_core::trade::config::TradeConfig::defaults(folder),
                {},
                velmora_core::engine::EngineSettings{},
                velmora_core::JupiterApi::create(std::nullopt, std::nullopt),
                std::move(tc_rx),
                std::move(t_tx),
                std::move(mc_rx),
                std::move(m_tx),
                std::move(s_tx),
                control};
  velmora_core::market::Options options;
  const auto missing = home / "missing-ca.pem";
  options.ca_file = missing.string();
  options.config_dir = folder;
  std::thread body([&] { (void)md::run(std::move(in), std::move(options)); });
  control->wait_ended();
  body.join();

  velmora::Background background{
      velmora::InterfaceEnds{std::move(m_rx), std::move(t_rx), std::move(s_rx), std::move(tc_tx), std::move(mc_tx)},
      control};
  velmora_core::instance::FolderLock lock;
  ASSERT_EQ(velmora_core::instance::FolderLock::acquire(folder, lock).value_or(
                velmora_core::instance::FolderLock::Outcome::Busy),
            velmora_core::instance::FolderLock::Outcome::Held);
  velmora::components::FolderNote note;
  auto contexts = background.contexts();
  contexts.put(note);
  auto window = std::make_unique<velmora::ui::Window>(velmora::window_config(), std::move(contexts),
                                                      velmora::ui::component<velmora::components::App>({}));
  window->show();
  ASSERT_TRUE(velmora::ui::run_until([&] { return window->ready(); }, 60s));
  auto js = [&](const char* script) { return window->eval(script).value_or("<error>"); };
  auto watch = std::make_unique<velmora::FolderWatch>(lock, note, 1);

  const std::string stopped =
      "Market data stopped: http client: cannot read the CA file " + missing.string() + "; restart Velmora";
  EXPECT_TRUE(velmora::ui::run_until([&] { return js(kAlerts) == quoted(stopped); }, 60s)) << js(kAlerts);

  // Restored from a backup under the running window.
  std::filesystem::rename(folder, home / ".config" / "velmora.old");
  std::filesystem::copy(home / ".config" / "velmora.old", folder, std::filesystem::copy_options::recursive);
  const std::string replaced = velmora::folder_replaced_note(folder);
  EXPECT_TRUE(velmora::ui::run_until([&] { return js(kAlerts) == quoted(replaced + " | " + stopped); }, 60s)) << js(kAlerts);
  // A picture of it, for people to look at.
  velmora::ui::run_until([] { return false; }, 500ms);
  (void)window->snapshot_png((velmora_test::Display::output_dir() / "alerts.png").string());

  // Put back: only the stop is left.
  std::filesystem::remove_all(folder);
  std::filesystem::rename(home / ".config" / "velmora.old", folder);
  EXPECT_TRUE(velmora::ui::run_until([&] { return js(kAlerts) == quoted(stopped); }, 60s)) << js(kAlerts);

  // The watch points at the lock and the note: it goes first, then the window.
  watch.reset();
  window.reset();
}

// The whole app's window with a folder note of the test's own, as start-up makes it.
// Shutdown order: the window, then the background (as the application's shut_down).
struct NotedWindow {
  std::optional<velmora::Background> background;
  velmora::components::FolderNote note;
  std::unique_ptr<velmora::ui::Window> window;

  NotedWindow() = default;
  NotedWindow(const NotedWindow&) = delete;
  NotedWindow& operator=(const NotedWindow&) = delete;
  ~NotedWindow() { velmora::shut_down(window, background, true); }

  [[nodiscard]] std::string js(const std::string& script) const {
    return window ? window->eval(script).value_or("<error>") : "<no window>";
  }
  // Shows it 640 CSS px wide at text scale `scale`; whether it came up so.
  bool open_at_640(double scale) {
    background.emplace(velmora::start_background());
    auto contexts = background->contexts();
    contexts.put(note);
    window = std::make_unique<velmora::ui::Window>(velmora::window_config(), std::move(contexts),
                                                   velmora::ui::component<velmora::components::App>({}));
    window->show();
    if (!velmora::ui::run_until([&] { return window->ready(); }, 60s)) return false;
    gtk_window_resize(GTK_WINDOW(window->gtk_window()), static_cast<int>(std::ceil(640 * scale - 1e-6)), 940);
    return velmora::ui::run_until([&] { return js("window.innerWidth") == "640"; }, 60s);
  }
};

// The folder's two alerts in the words a trader reads, at 640 CSS px: a folder that could
// not be locked at start (a real one of mode 0300, its path long, with a space and a quote)
// and the folder replaced while the window runs. Each alert says what happened, what it
// means for the trader's limits and files and what to do, wraps inside the main column and
// leaves the page no wider than the window.
void folder_alerts_at(double scale) {
  const double text_scale = gdk_screen_get_resolution(gdk_screen_get_default()) / 96.0;
  if (std::abs(text_scale - scale) > 1e-6)
    GTEST_SKIP() << "the process runs at text scale " << text_scale << ", not " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  velmora_test::FakeMarket market;
  const auto& home = velmora_test::Display::home();
  setenv("VELMORA_ENDPOINTS", market.write_endpoints(home).c_str(), 1);

  // A folder its owner cannot read, so its lock cannot be taken, as start-up meets it.
  const auto locked = home / "Shared drives" / "Trading desk's settings, kept for the whole team" / "velmora";
  std::filesystem::create_directories(locked);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(locked.c_str(), 65534, 65534), 0);
  }
  std::filesystem::permissions(locked, std::filesystem::perms(0300));
  std::string why;
  ASSERT_TRUE(velmora_test::as_unprivileged([&] {
    velmora_core::instance::FolderLock lock;
    auto taken = velmora_core::instance::FolderLock::acquire(locked, lock);
    if (!taken) why = fmt::format("{:#}", taken.error());
  }));
  ASSERT_EQ(why, "Permission denied");
  const std::string unlocked = velmora::folder_unlocked_note(locked, why);
  const std::string replaced = velmora::folder_replaced_note(home / ".config" / "velmora");

  NotedWindow noted;
  ASSERT_TRUE(noted.open_at_640(scale)) << noted.js("window.innerWidth");
  auto& note = noted.note;
  auto& window = noted.window;
  auto js = [&](const std::string& script) { return noted.js(script); };

  note.unlocked.set(unlocked);
  note.replaced.set(replaced);
  EXPECT_TRUE(velmora::ui::run_until([&] { return js(kAlerts) == quoted(unlocked + " | " + replaced); }, 60s))
      << js(kAlerts);
  EXPECT_EQ(unlocked,
            "Velmora could not lock its folder " + locked.string() +
                ": Permission denied. A second Velmora started through this path is still kept out, but one that "
                "reaches the folder by another path (a link or another mount) would run beside this one on the same "
                "files. Make the folder readable by you or, if it lives on a network share, mount that share (with "
                "file locking), then restart Velmora; to make it readable, run: chmod u+rwx '" +
                (home / "Shared drives").string() + "/Trading desk'\\''s settings, kept for the whole team/velmora'");
  EXPECT_EQ(replaced, (home / ".config" / "velmora").string() +
                          " was moved or replaced while Velmora ran. Your watchlist changes are now merged into the "
                          "watchlist.json of the folder at that path and live swaps count against its daily.json, but "
                          "your trade limits stay those read from trade.toml at start. Restart Velmora to use that "
                          "folder's trade.toml.");

  // Each alert's text inside its banner and the banner inside the main column.
  const auto fit = nlohmann::json::parse(js(R"((function(){
    const main = document.querySelector('main.app').getBoundingClientRect();
    const out = Array.from(document.querySelectorAll('main.app > .banner.alert')).map(b => {
      const r = b.getBoundingClientRect();
      const t = b.querySelector('.banner-text');
      const g = document.createRange(); g.selectNodeContents(t);
      const tr = g.getBoundingClientRect();
      return { inside: r.left >= main.left - 0.5 && r.right <= main.right + 0.5,
               text_inside: tr.left >= r.left - 0.5 && tr.right <= r.right + 0.5 && tr.bottom <= r.bottom + 0.5,
               clipped: t.scrollWidth > t.clientWidth || t.scrollHeight > t.clientHeight + 1,
               lines: g.getClientRects().length };
    });
    return { alerts: out, wide: document.documentElement.scrollWidth > window.innerWidth };
  })())"));
  std::cout << "folder alerts at " << scale << ": " << fit.dump() << "\n";
  EXPECT_EQ(fit["wide"], false);
  ASSERT_EQ(fit["alerts"].size(), 2u);
  for (const auto& a : fit["alerts"]) {
    EXPECT_EQ(a["inside"], true) << a;
    EXPECT_EQ(a["text_inside"], true) << a;
    EXPECT_EQ(a["clipped"], false) << a;
  }
  js("window.__framed = false, requestAnimationFrame(() => requestAnimationFrame(() => { window.__framed = true; })), 0");
  velmora::ui::run_until([&] { return js("window.__framed") != "false"; }, 60s);
  velmora::ui::run_until([] { return false; }, 500ms);
  const auto shot =
      velmora_test::Display::output_dir() / fmt::format("folder-alerts-scale{:.0f}-640.png", scale * 100);
  EXPECT_TRUE(window->snapshot_png(shot.string()));

}

TEST(BannersWindow, FolderAlertsSayWhatHappenedWhatItMeansAndWhatToDoAtTextScale100) { folder_alerts_at(1.0); }
TEST(BannersWindow, FolderAlertsSayWhatHappenedWhatItMeansAndWhatToDoAtTextScale150) { folder_alerts_at(1.5); }


// The folder's path alerts in a running window at 640 CSS px, as a trader reads them: the
// folder moved away (where it went, what a save and a restart do, the command back), then,
// for a folder on a share, the share failing outright (its error, kept while it fails).
void folder_path_alerts_at(double scale) {
  const double text_scale = gdk_screen_get_resolution(gdk_screen_get_default()) / 96.0;
  if (std::abs(text_scale - scale) > 1e-6)
    GTEST_SKIP() << "the process runs at text scale " << text_scale << ", not " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  velmora_test::FakeMarket market;
  const auto& home = velmora_test::Display::home();
  setenv("VELMORA_ENDPOINTS", market.write_endpoints(home).c_str(), 1);
  velmora_test::TempFolder place;
  const auto folder = place.path() / "velmora";
  const auto away = place.path() / "velmora.away";
  std::filesystem::create_directories(folder);
  velmora_core::instance::FolderLock lock;
  ASSERT_EQ(velmora_core::instance::FolderLock::acquire(folder, lock).value_or(
                velmora_core::instance::FolderLock::Outcome::Busy),
            velmora_core::instance::FolderLock::Outcome::Held);

  NotedWindow noted;
  ASSERT_TRUE(noted.open_at_640(scale)) << noted.js("window.innerWidth");
  auto& note = noted.note;
  auto& window = noted.window;
  auto js = [&](const std::string& script) { return noted.js(script); };
  auto watch = std::make_unique<velmora::FolderWatch>(lock, note, 1);
  // What the page shows: the alerts' texts, and whether any runs out of its banner or the page.
  const auto fits = [&] {
    return js(R"((function(){
      const bad = Array.from(document.querySelectorAll('main.app > .banner.alert')).some(b => {
        const t = b.querySelector('.banner-text');
        return t.scrollWidth > t.clientWidth || b.getBoundingClientRect().right > window.innerWidth + 0.5;
      });
      return !bad && document.documentElement.scrollWidth <= window.innerWidth;
    })())");
  };
  const auto picture = [&](const std::string& what) {
    js("window.__framed = false, requestAnimationFrame(() => requestAnimationFrame(() => { window.__framed = true; })), 0");
    velmora::ui::run_until([&] { return js("window.__framed") != "false"; }, 60s);
    velmora::ui::run_until([] { return false; }, 500ms);
    EXPECT_TRUE(window->snapshot_png(
        (velmora_test::Display::output_dir() / fmt::format("folder-{}-scale{:.0f}-640.png", what, scale * 100)).string()));
  };

  std::filesystem::rename(folder, away);
  const std::string moved = folder.string() + " was moved to " + away.string() +
                            " while Velmora runs: the next save (a watchlist change, a live swap's count) makes a "
                            "new, empty " + folder.string() + " that holds only that file, and a restart starts with "
                            "that new folder, without your trade.toml and wallet, unless you move it back first: mv " +
                            away.string() + " " + folder.string();
  EXPECT_TRUE(velmora::ui::run_until([&] { return js(kAlerts) == quoted(moved); }, 60s)) << js(kAlerts);
  EXPECT_EQ(fits(), "true");
  picture("moved");
  std::filesystem::rename(away, folder);
  EXPECT_TRUE(velmora::ui::run_until([&] { return js(kAlerts) == quoted(""); }, 60s)) << js(kAlerts);
  watch.reset();

  if (velmora_test::HungShare::unavailable().empty()) {
    // The folder on a share, through a link; the share's server goes for good.
    const auto share = place.path() / "share";
    std::filesystem::create_directories(share / "velmora");
    const auto linked = place.path() / "linked";
    std::filesystem::create_directory_symlink(share / "velmora", linked);
    velmora_core::instance::FolderLock on_share;
    ASSERT_EQ(velmora_core::instance::FolderLock::acquire(linked, on_share).value_or(
                  velmora_core::instance::FolderLock::Outcome::Busy),
              velmora_core::instance::FolderLock::Outcome::Held);
    watch = std::make_unique<velmora::FolderWatch>(on_share, note, 1);
    {
      velmora_test::HungShare hung(share);
      ASSERT_TRUE(hung.mounted()) << hung.why();
      hung.fail();
      const std::string failed = linked.string() + " cannot be reached (Transport endpoint is not connected); saves "
                                                   "there fail until it can";
      EXPECT_TRUE(velmora::ui::run_until([&] { return js(kAlerts) == quoted(failed); }, 60s)) << js(kAlerts);
      EXPECT_EQ(fits(), "true");
      picture("unreachable");
      hung.release();
    }
    EXPECT_TRUE(velmora::ui::run_until([&] { return js(kAlerts) == quoted(""); }, 60s)) << js(kAlerts);
    watch.reset();
  }
}

TEST(BannersWindow, AFolderMovedAwayOrOnAFailedShareIsSaidAsItIsAtTextScale100) { folder_path_alerts_at(1.0); }
TEST(BannersWindow, AFolderMovedAwayOrOnAFailedShareIsSaidAsItIsAtTextScale150) { folder_path_alerts_at(1.5); }

}  // namespace

namespace {

// The dismissed-notices file cannot be read (a folder in its place) when the user dismisses a
// notice, at 640 CSS px: the window says what the log says, once, in a line at the top that
// wraps inside the main column.
void store_alert_at(double scale) {
  const double text_scale = gdk_screen_get_resolution(gdk_screen_get_default()) / 96.0;
  if (std::abs(text_scale - scale) > 1e-6)
    GTEST_SKIP() << "the process runs at text scale " << text_scale << ", not " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  unsetenv("DISABLE_UPDATE_CHECK");
  std::filesystem::create_directories(store_path() / "kept by a sync tool");
  Maker maker("", R"({"id":"notice-9","text":"Maintenance on Sunday"})");
  velmora_test::AppRig app({}, maker.endpoints());
  ASSERT_TRUE(app.resize(static_cast<int>(std::ceil(640 * scale - 1e-6)), 940, 640));
  ASSERT_TRUE(app.wait_js(present(kNoticeBanner), "true", 60s));
  EXPECT_EQ(app.js(kAlerts), quoted(""));
  ASSERT_TRUE(app.click(std::string(kNoticeBanner) + " .banner-dismiss"));
  ASSERT_TRUE(app.wait_js(present(kNoticeBanner), "false", 60s));
  ASSERT_TRUE(velmora::ui::run_until([] { return velmora::notice::store_note().has_value(); }, 60s));
  const std::string said = *velmora::notice::store_note();
  EXPECT_TRUE(said.starts_with(store_path().string() + " cannot be read (")) << said;
  EXPECT_TRUE(said.ends_with("; the notices dismissed now stay hidden for this run only, and the file is left as it "
                             "is"))
      << said;
  ASSERT_TRUE(app.wait_js(kAlerts, quoted(said), 60s)) << app.js(kAlerts);
  EXPECT_TRUE(std::filesystem::is_directory(store_path())) << "the store was written over";
  const auto fit = nlohmann::json::parse(app.js(R"((function(){
    const main = document.querySelector('main.app').getBoundingClientRect();
    const b = document.querySelector('main.app > .banner.alert');
    const r = b.getBoundingClientRect();
    const t = b.querySelector('.banner-text');
    return { inside: r.left >= main.left - 0.5 && r.right <= main.right + 0.5,
             clipped: t.scrollWidth > t.clientWidth || t.scrollHeight > t.clientHeight + 1,
             wide: document.documentElement.scrollWidth > window.innerWidth };
  })())"));
  EXPECT_EQ(fit["inside"], true) << fit;
  EXPECT_EQ(fit["clipped"], false) << fit;
  EXPECT_EQ(fit["wide"], false) << fit;
  const auto shot = app.screenshot(fmt::format("notice-store-scale{:.0f}-640", scale * 100));
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

}  // namespace

TEST(BannersWindow, ADismissedNoticesFileThatCannotBeReadIsSaidAtTheTopAtTextScale100) { store_alert_at(1.0); }
TEST(BannersWindow, ADismissedNoticesFileThatCannotBeReadIsSaidAtTheTopAtTextScale150) { store_alert_at(1.5); }
