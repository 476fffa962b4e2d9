/*
 * Exercises version comparison, the choice of download link and the complete manifest request
 * against a local HTTP server. The request tests register a handler on the server, build options
 * with quick, run the check to its end and compare an optional result. An empty result covers a
 * manifest that offers nothing newer as well as a failed request or an unreadable body, so a case
 * has to be built so that just one of these can explain it. The expected results assume a running
 * version of 0.1.3. The fixture at the end changes the real process environment and puts it back
 * after the test.
 */
#include "update_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "notice.hpp"
#include "support/async.hpp"
#include "support/certs.hpp"
#include "support/http_server.hpp"

namespace update_check = velmora::update_check;
namespace maker = velmora::maker;
using namespace std::chrono_literals;
using update_check::Platforms;
using update_check::UpdateInfo;
using velmora_test::HttpReply;
using velmora_test::HttpServer;

namespace {

// Gives options for a server at base. The env function answers nothing for any name, so a
// DISABLE_UPDATE_CHECK set in the shell that runs the tests cannot change their results. Tests
// that need a CA file, a timeout or the real environment change the returned options.
maker::Options quick(std::string base) {
  maker::Options o;
  o.base = std::move(base);
  o.delay = 1ms;
  o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return o;
}
// Takes just the address as text, so these options hold no reference to the server.
maker::Options quick(const HttpServer& srv) { return quick(srv.base_url()); }

// Runs the coroutine to its end and hands back its result. The options come in by value, so a test
// can pass the same object to several checks.
std::optional<UpdateInfo> run_check(maker::Options o) { return velmora_test::run_async(update_check::check(std::move(o))); }

// A manifest with the given version and linux map; the other two maps hold one artifact.
std::string manifest(const std::string& version, const std::string& linux_map = R"({"x86_64":{"url":"https://d.example/v.AppImage","sha256":"ab"}})") {
  // The parts are joined as raw text without escaping, so callers can slip in a stray \xFF byte or
  // a wrong type such as "[]" for the linux map. The version has to stay the first key, because
  // the "version twice" case cuts off the opening brace and puts another version in front.
  return R"({"version":")" + version + R"(","tag":"t","platforms":{"macos":{"a":{"url":"m","sha256":"1"}},)"
         R"("windows":{"b":{"url":"w","sha256":"2"}},"linux":)" +
         linux_map + "}}";
}

// The url of manifest's default linux map with the updater's query added. The two texts have to
// change together.
const char* kLink = "https://d.example/v.AppImage?src=updater";

}  // namespace

// A false result means either not newer or not readable as a version; the function does not tell
// the two apart.
TEST(UpdateCheck, IsNewerComparesThreeNumbers) {
  struct Case {
    const char* latest;
    bool newer;  // than "0.1.3"
  };
  // The numbers are compared in order: 0.1.10 beats 0.1.3 because 10 > 3, although the text "1"
  // sorts before "3". The largest value accepted for a part is 4294967295, and a larger one makes
  // the whole version unreadable rather than wrapping round to a small number.
  const Case cases[] = {
      {"0.1.4", true},
      {"v0.1.4", true},
      {"vvv0.1.4", true},  // every leading lower-case v goes
      {"0.1.3", false},
      {"v0.1.3", false},
      {"0.1.3-rc1", false},  // suffixes do not count
      {"0.1.3+build.7", false},
      {"0.1.2", false},
      {"0.0.9", false},
      {"0.1.10", true},  // numbers, not texts
      {"1.0.0", true},
      {"0.2", false},  // two numbers: unparsable
      {"V0.1.4", false},
      {" 0.1.4", false},
      {"0.1.4 ", false},
      {"0.1.4.0", true},  // four numbers: the first three count
      {"0.1.3.9", false},
      {"0.1.4-rc.1", true},
      {"0.1.4+build", true},
      {"+0.+1.4", true},  // one "+" before major and minor
      {"++0.1.4", false},
      {"0.1.+4", false},  // none before patch
      {"0.-1.4", false},
      {"0.1.-4", false},
      {"0.1.04", true},
      {"0..4", false},
      {"0.1.", false},
      {"0.1.-rc", false},
      {"", false},
      {"v", false},
      {"a.b.c", false},
      {"0.1.4294967295", true},
      {"4294967295.0.0", true},
      {"4294967296.0.0", false},  // above u32
      {"0.4294967296.0", false},
      {"0.1.4294967296", false},
      {"0.1.99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_check::is_newer(c.latest, "0.1.3"), c.newer) << c.latest;
  // The current side parses by the same rules.
  EXPECT_TRUE(update_check::is_newer("0.1.4", "v0.1.3-rc1"));
  // An unreadable current version gives false too, so a broken version on either side never
  // announces an update.
  EXPECT_FALSE(update_check::is_newer("0.1.4", "0.1"));
  EXPECT_FALSE(update_check::is_newer("0.1.4", "0.1.4"));
  // The major number decides first: 1 > 0 settles it, whatever the 99s behind it say.
  EXPECT_TRUE(update_check::is_newer("1.0.0", "0.99.99"));
}

TEST(UpdateCheck, PlatformUrlTakesTheLinuxArtifactOrTheAppsPage) {
  const std::string base = "https://maker.example";
  Platforms one;
  // The macos entry is there to show that it is not picked.
  one.linux["x86_64"] = {"https://d.example/v.AppImage", "ab"};
  one.macos["m"] = {"https://d.example/v.dmg", "cd"};
  EXPECT_EQ(update_check::platform_url(one, base), "https://d.example/v.AppImage?src=updater");

  EXPECT_EQ(update_check::platform_url(Platforms{}, base), "https://maker.example/en/apps");
  // A slash at the end of the base does not become a double slash in the link.
  EXPECT_EQ(update_check::platform_url(Platforms{}, base + "/"), "https://maker.example/en/apps");

  // An artifact with an empty url counts as no artifact, so the link falls back to the apps page.
  Platforms empty_url;
  empty_url.linux["x86_64"] = {"", "ab"};
  EXPECT_EQ(update_check::platform_url(empty_url, base), "https://maker.example/en/apps");

  Platforms with_query;
  with_query.linux["x86_64"] = {"https://d.example/get?file=v.AppImage", "ab"};
  EXPECT_EQ(update_check::platform_url(with_query, base), "https://d.example/get?file=v.AppImage?src=updater");
}

TEST(UpdateCheck, ReadsTheManifestStrictly) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    // A url that starts with BASE stands for the server's address, which is unknown while the
    // table is built.
    std::optional<UpdateInfo> expected;
  };
  const std::string kArtifact = R"({"url":"https://d.example/v.AppImage","sha256":"ab"})";
  // The status is not looked at: a 404 or 500 with a readable manifest still gives an update, and
  // the error page fails because its body is not a manifest. The maps for the other platforms must
  // be present and well formed too, although their links are not used.
  const std::vector<Case> cases = {
      {"newer version", 200, manifest("0.1.4"), UpdateInfo{"0.1.4", kLink}},
      {"leading v kept", 200, manifest("v0.1.4"), UpdateInfo{"v0.1.4", kLink}},
      {"same version", 200, manifest("0.1.3"), std::nullopt},
      {"older version", 200, manifest("0.0.9"), std::nullopt},
      {"unparsable version", 200, manifest("V0.1.4"), std::nullopt},
      {"status 404 with a newer manifest", 404, manifest("0.1.4"), UpdateInfo{"0.1.4", kLink}},
      {"status 500 with a newer manifest", 500, manifest("1.0.0"), UpdateInfo{"1.0.0", kLink}},
      {"error page", 404, "<html>Not Found</html>", std::nullopt},
      {"empty linux map", 200, manifest("0.1.4", "{}"), UpdateInfo{"0.1.4", "BASE/en/apps"}},
      {"empty url", 200, manifest("0.1.4", R"({"a":{"url":"","sha256":"ab"}})"), UpdateInfo{"0.1.4", "BASE/en/apps"}},
      {"artifact name twice: the later one", 200,
       manifest("0.1.4", R"({"a":{"url":"https://old","sha256":"1"},"a":{"url":"https://new","sha256":"2"}})"),
       UpdateInfo{"0.1.4", "https://new?src=updater"}},
      {"undeclared keys skipped", 200,
       R"({"notes":{"x":[1,null]},"version":"0.1.4","tag":"t","platforms":{"macos":{},"windows":{},"linux":{"a":)" +
           kArtifact + R"(},"ios":null}})",
       UpdateInfo{"0.1.4", kLink}},
      {"whitespace after the object", 200, manifest("0.1.4") + " \t\r\n", UpdateInfo{"0.1.4", kLink}},
      {"trailing text", 200, manifest("0.1.4") + "x", std::nullopt},
      {"second object", 200, manifest("0.1.4") + "{}", std::nullopt},
      {"version twice", 200, R"({"version":"0.1.4",)" + manifest("0.1.4").substr(1), std::nullopt},
      {"linux twice", 200,
       R"({"version":"0.1.4","tag":"t","platforms":{"macos":{},"windows":{},"linux":{},"linux":{}}})", std::nullopt},
      {"url twice in an artifact", 200, manifest("0.1.4", R"({"a":{"url":"u","url":"v","sha256":"1"}})"),
       std::nullopt},
      {"without macos", 200, R"({"version":"0.1.4","tag":"t","platforms":{"windows":{},"linux":{}}})", std::nullopt},
      {"without windows", 200, R"({"version":"0.1.4","tag":"t","platforms":{"macos":{},"linux":{}}})", std::nullopt},
      {"without linux", 200, R"({"version":"0.1.4","tag":"t","platforms":{"macos":{},"windows":{}}})", std::nullopt},
      {"artifact without sha256 in an unused map", 200,
       R"({"version":"0.1.4","tag":"t","platforms":{"macos":{"a":{"url":"m"}},"windows":{},"linux":{}}})",
       std::nullopt},
      {"sha256 null", 200, manifest("0.1.4", R"({"a":{"url":"u","sha256":null}})"), std::nullopt},
      {"without tag", 200, R"({"version":"0.1.4","platforms":{"macos":{},"windows":{},"linux":{}}})", std::nullopt},
      {"tag as a number", 200, R"({"version":"0.1.4","tag":1,"platforms":{"macos":{},"windows":{},"linux":{}}})",
       std::nullopt},
      {"version null", 200, R"({"version":null,"tag":"t","platforms":{"macos":{},"windows":{},"linux":{}}})",
       std::nullopt},
      {"linux as a list", 200, manifest("0.1.4", "[]"), std::nullopt},
      {"invalid UTF-8 becomes U+FFFD", 200, manifest("0.1.4-\xFF"), UpdateInfo{"0.1.4-\xEF\xBF\xBD", kLink}},
      {"empty body", 200, "", std::nullopt},
  };
  HttpServer srv;
  for (const auto& c : cases) {
    // The same path gets a new handler on every turn, and it has to take the place of the last
    // one. It refers into cases, which is declared before srv and therefore outlives it.
    srv.on(std::string(update_check::kManifestPath), [&](const auto&) { return HttpReply::json(c.body, c.status); });
    auto before = srv.requests().size();
    auto got = run_check(quick(srv));
    auto expected = c.expected;
    // Works on a copy, as the table is const. The four letters of BASE give way to the server's
    // address, so "BASE/en/apps" becomes that address followed by "/en/apps".
    if (expected && expected->url.starts_with("BASE")) expected->url.replace(0, 4, srv.base_url());
    EXPECT_EQ(got, expected) << c.what << "\n  body: " << c.body;
    // One check makes exactly one request, so an error status or an unreadable body is not tried
    // again.
    EXPECT_EQ(srv.requests().size(), before + 1) << c.what;
  }
  const auto seen = srv.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  // Written out rather than taken from kManifestPath, so that a changed constant fails here; the
  // handlers above would simply follow it.
  EXPECT_EQ(seen.target, "/downloads/velmora/latest/latest.json");
  // Carries the running version. A new version number changes this text and also which manifests
  // in the table count as newer.
  EXPECT_EQ(seen.header("User-Agent"), "velmora/0.1.3 (updater)");
}

TEST(UpdateCheck, OverHttpsWithItsOwnClient) {
  HttpServer srv({.tls = true});
  srv.on(std::string(update_check::kManifestPath), [](const auto&) { return HttpReply::json(manifest("0.1.4")); });
  auto o = quick(srv);
  // Set on these options alone. The second check below builds fresh ones, so the missing authority
  // is the one difference between the two.
  o.ca_file = velmora_test::test_ca_file();
  EXPECT_EQ(run_check(o), (UpdateInfo{"0.1.4", kLink}));
  // Without the test authority the certificate is not trusted: no result, no exception.
  EXPECT_EQ(run_check(quick(srv)), std::nullopt);
}

TEST(UpdateCheck, FailedRequestsGiveNoResult) {
  {
    HttpServer srv;
    // The manifest offers a newer version, so an empty result can only come from the 200 ms
    // timeout running out before the 3 s delay.
    srv.on(std::string(update_check::kManifestPath),
           [](const auto&) { return HttpReply::json(manifest("0.1.4")).delayed(3s); });
    auto o = quick(srv);
    o.timeout = 200ms;
    EXPECT_EQ(run_check(o), std::nullopt);
  }
  {
    HttpServer srv;
    srv.on(std::string(update_check::kManifestPath), [](const auto&) { return HttpReply::close_without_answer(); });
    EXPECT_EQ(run_check(quick(srv)), std::nullopt);
  }
  std::string closed_base;
  {
    // The server lives just long enough to give an address; leaving the block destroys it, and the
    // copied text remains.
    HttpServer srv;
    closed_base = srv.base_url();
  }
  EXPECT_EQ(run_check(quick(closed_base)), std::nullopt);  // nothing listens there any more
}

// The switch is read from the process's environment after each wait.
class DisableUpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv gives null only for an unset name, so saved_ tells unset from set but empty. The
    // value is copied because a later setenv may invalidate the pointer.
    if (const char* v = std::getenv("DISABLE_UPDATE_CHECK")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) ::setenv("DISABLE_UPDATE_CHECK", saved_->c_str(), 1);
    else ::unsetenv("DISABLE_UPDATE_CHECK");
  }
  std::optional<std::string> saved_;
};

TEST_F(DisableUpdateCheck, AnyTextStopsBothLookupsBeforeAnyRequest) {
  HttpServer srv;
  srv.on(std::string(update_check::kManifestPath), [](const auto&) { return HttpReply::json(manifest("0.1.4")); });
  srv.on_any([](const auto&) { return HttpReply::json(R"({"id":"n","text":"t"})"); });
  auto o = quick(srv);
  // Without this the env function from quick would hide the variables set below, and the checks
  // would go through.
  o.env = maker::process_env;
  // The value is not interpreted: "0", "false" and even an empty text switch the lookups off.
  for (const char* value : {"", "0", "false"}) {
    ::setenv("DISABLE_UPDATE_CHECK", value, 1);
    EXPECT_EQ(run_check(o), std::nullopt) << '"' << value << '"';
    EXPECT_EQ(velmora_test::run_async(velmora::notice::lookup(o)), std::nullopt) << '"' << value << '"';
  }
  EXPECT_EQ(srv.requests().size(), 0u);
  // No connection either, so the switch takes effect before the client reaches for the server.
  EXPECT_EQ(srv.connections_accepted(), 0u);

  // A value that is not valid text counts as unset.
  ::setenv("DISABLE_UPDATE_CHECK", "\xFF", 1);
  EXPECT_EQ(run_check(o), (UpdateInfo{"0.1.4", kLink}));
  ::unsetenv("DISABLE_UPDATE_CHECK");
  EXPECT_EQ(run_check(o), (UpdateInfo{"0.1.4", kLink}));
  // One request for each of the two checks that went through; the stopped ones above added none.
  EXPECT_EQ(srv.requests().size(), 2u);
}
