#include "notice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/temp_folder.hpp"

namespace notice = velmora::notice;
namespace maker = velmora::maker;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using notice::Notice;
using velmora_test::HttpReply;
using velmora_test::HttpServer;

namespace {

// Points the local data folder at a temporary folder for the test's lifetime.
class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      else saved_.emplace_back(name, std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  [[nodiscard]] fs::path store() const { return data_.path() / "brennick" / "dismissed-notices.json"; }
  void write_store(const std::string& text) const {
    fs::create_directories(store().parent_path());
    velmora_test::write_text(store(), text);
  }

  velmora_test::TempFolder data_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

maker::Options quick(const HttpServer& srv) {
  maker::Options o;
  o.base = srv.base_url();
  o.delay = 1ms;
  o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

const std::string kProduct(notice::kProductNoticePath);
const std::string kGeneral(notice::kGeneralNoticePath);

std::vector<std::string> paths(const HttpServer& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.requests()) out.push_back(r.path);
  return out;
}

}  // namespace

TEST_F(NoticeTest, ChoosesAndFiltersTheNotice) {
  struct Case {
    const char* what;
    std::optional<HttpReply> product;  // none: no handler, the server answers 404
    std::optional<HttpReply> general;
    std::optional<Notice> expected;
    std::vector<std::string> requested;
  };
  auto ok = [](std::string body) { return std::optional<HttpReply>(HttpReply::json(std::move(body))); };
  const Notice general{"g1", "General news", std::nullopt, std::nullopt, std::nullopt};
  const std::string general_body = R"({"id":"g1","text":"General news"})";
  const std::vector<Case> cases = {
      {"product notice", ok(R"({"id":"p1","text":"Hello","url":"https://m.example/n"})"), ok(general_body),
       Notice{"p1", "Hello", "https://m.example/n", std::nullopt, std::nullopt}, {kProduct}},
      {"404, then the general notice", std::nullopt, ok(general_body), general, {kProduct, kGeneral}},
      {"500, then the general notice", HttpReply(500, R"({"id":"p1","text":"x"})"), ok(general_body), general,
       {kProduct, kGeneral}},
      {"time-out, then the general notice", HttpReply::json(R"({"id":"p1","text":"x"})").delayed(3s),
       ok(general_body), general, {kProduct, kGeneral}},
      {"broken connection, then the general notice", HttpReply::close_without_answer(), ok(general_body), general,
       {kProduct, kGeneral}},
      {"invalid product notice, then the general one", ok(R"({"id":"p1"})"), ok(general_body), general,
       {kProduct, kGeneral}},
      {"apps element not a text, then the general one", ok(R"({"id":"p1","text":"x","apps":["velmora",1]})"),
       ok(general_body), general, {kProduct, kGeneral}},
      {"neither exists", std::nullopt, std::nullopt, std::nullopt, {kProduct, kGeneral}},
      {"apps naming other products", ok(R"({"id":"p1","text":"x","apps":["other","Velmora"]})"), ok(general_body),
       std::nullopt, {kProduct}},
      {"apps empty", ok(R"({"id":"p1","text":"x","apps":[]})"), ok(general_body), std::nullopt, {kProduct}},
      {"general notice for other products", std::nullopt, ok(R"({"id":"g1","text":"x","apps":["other"]})"),
       std::nullopt, {kProduct, kGeneral}},
      {"apps null", ok(R"({"id":"p1","text":"x","apps":null})"), std::nullopt,
       Notice{"p1", "x", std::nullopt, std::nullopt, std::nullopt}, {kProduct}},
      {"apps naming us among others", ok(R"({"id":"p1","text":"x","apps":["other","velmora"]})"), std::nullopt,
       Notice{"p1", "x", std::nullopt, std::nullopt, std::vector<std::string>{"other", "velmora"}}, {kProduct}},
      {"{app} twice, other cases kept", ok(R"({"id":"p1","text":"{app} 2: try {app}! {App} {APP} {app"})"),
       std::nullopt, Notice{"p1", "Velmora 2: try Velmora! {App} {APP} {app", std::nullopt, std::nullopt, std::nullopt},
       {kProduct}},
      {"url without link_text", ok(R"({"id":"p1","text":"x","url":""})"), std::nullopt,
       Notice{"p1", "x", "", std::nullopt, std::nullopt}, {kProduct}},
      {"link_text without url", ok(R"({"id":"p1","text":"x","link_text":"Read"})"), std::nullopt,
       Notice{"p1", "x", std::nullopt, "Read", std::nullopt}, {kProduct}},
      {"null url and link_text are absent", ok(R"({"id":"p1","text":"x","url":null,"link_text":null})"),
       std::nullopt, Notice{"p1", "x", std::nullopt, std::nullopt, std::nullopt}, {kProduct}},
      {"id twice", ok(R"({"id":"p1","text":"x","id":"p2"})"), std::nullopt, std::nullopt, {kProduct, kGeneral}},
      {"trailing text", ok(R"({"id":"p1","text":"x"} x)"), std::nullopt, std::nullopt, {kProduct, kGeneral}},
      {"invalid UTF-8 becomes U+FFFD", ok("{\"id\":\"p1\",\"text\":\"a\xFF\"}"), std::nullopt,
       Notice{"p1", "a\xEF\xBF\xBD", std::nullopt, std::nullopt, std::nullopt}, {kProduct}},
  };
  for (const auto& c : cases) {
    HttpServer srv;
    if (c.product) srv.on(kProduct, [&](const auto&) { return *c.product; });
    if (c.general) srv.on(kGeneral, [&](const auto&) { return *c.general; });
    auto o = quick(srv);
    o.timeout = 500ms;
    EXPECT_EQ(velmora_test::run_async(notice::lookup(o)), c.expected) << c.what;
    EXPECT_EQ(paths(srv), c.requested) << c.what;
    for (const auto& r : srv.requests()) EXPECT_EQ(r.header("User-Agent"), "velmora/0.1.3 (notice)") << c.what;
  }
}

TEST_F(NoticeTest, DismissedIdShowsNothing) {
  HttpServer srv;
  srv.on(kProduct, [](const auto&) { return HttpReply::json(R"({"id":"p1","text":"Hello"})"); });
  write_store(R"(["other","p1"])");
  EXPECT_EQ(velmora_test::run_async(notice::lookup(quick(srv))), std::nullopt);
  // A dismissed product notice does not lead to the general one.
  EXPECT_EQ(paths(srv), std::vector<std::string>{kProduct});

  write_store(R"(["other","P1"])");  // ids compare byte for byte
  EXPECT_EQ(velmora_test::run_async(notice::lookup(quick(srv))),
            (Notice{"p1", "Hello", std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(NoticeTest, GetTreatsErrorStatusesAsNoNotice) {
  HttpServer srv;
  const std::string body = R"({"id":"n","text":"t"})";
  srv.on("/a", [&](const auto&) { return HttpReply::json(body, 200); });
  srv.on("/b", [&](const auto&) { return HttpReply::json(body, 404); });
  srv.on("/c", [&](const auto&) { return HttpReply::json(body, 599); });
  srv.on("/d", [&](const auto&) { return HttpReply::json(body, 203); });
  auto get = [&](const char* path) { return velmora_test::run_async(notice::get(srv.url(path), quick(srv))); };
  EXPECT_EQ(get("/a"), (Notice{"n", "t", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(get("/b"), std::nullopt);
  EXPECT_EQ(get("/c"), std::nullopt);
  EXPECT_EQ(get("/d"), (Notice{"n", "t", std::nullopt, std::nullopt, std::nullopt}));
  // get itself does not replace the placeholder; the lookup does.
  EXPECT_EQ(notice::with_product_name("{app}{app}"), "VelmoraVelmora");
}

TEST_F(NoticeTest, DismissedPathFollowsTheDataHome) {
  EXPECT_EQ(notice::dismissed_path(), store());
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  EXPECT_EQ(notice::dismissed_path(), fs::path("/home/someone/.local/share/brennick/dismissed-notices.json"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(notice::dismissed_path(), fs::path("/home/someone/.local/share/brennick/dismissed-notices.json"));
}

TEST_F(NoticeTest, DismissAppendsCompactly) {
  EXPECT_TRUE(notice::dismissed_ids().empty());
  notice::dismiss("first");
  EXPECT_EQ(velmora_test::read_text(store()), R"(["first"])");
  notice::dismiss("with \"quote\" and é");
  EXPECT_EQ(velmora_test::read_text(store()), R"(["first","with \"quote\" and é"])");
  EXPECT_EQ(notice::dismissed_ids(), (std::vector<std::string>{"first", "with \"quote\" and é"}));
  // Only the store is left in the folder: the temporary file was renamed over it.
  EXPECT_EQ(velmora_test::names_in(store().parent_path()), std::vector<std::string>{"dismissed-notices.json"});
}

TEST_F(NoticeTest, DismissingAKnownIdLeavesTheFileUntouched) {
  write_store("[ \"a\",\n  \"b\" ]\n");
  notice::dismiss("b");
  EXPECT_EQ(velmora_test::read_text(store()), "[ \"a\",\n  \"b\" ]\n");
  notice::dismiss("c");
  EXPECT_EQ(velmora_test::read_text(store()), R"(["a","b","c"])");
}

TEST_F(NoticeTest, DismissReplacesTheStoreInsteadOfRewritingIt) {
  write_store(R"(["a"])");
  // A second name for the old file still shows the old bytes: the store was replaced by a
  // new file, never truncated in place.
  const fs::path old_copy = data_.path() / "old-link";
  fs::create_hard_link(store(), old_copy);
  notice::dismiss("b");
  EXPECT_EQ(velmora_test::read_text(store()), R"(["a","b"])");
  EXPECT_EQ(velmora_test::read_text(old_copy), R"(["a"])");
}

// Another copy of the app dismissing a notice right before this one's save replaces the
// store: both ids stay.
TEST_F(NoticeTest, AnIdDismissedElsewhereDuringTheSaveIsKept) {
  struct Case {
    const char* what;
    std::optional<std::string> at_start;  // none: no store yet
    std::string theirs;                   // what the other copy leaves
    bool renamed;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"written in place", R"(["a"])", R"(["a","x"])", false, {"a", "x", "b"}},
      {"replaced by a rename", R"(["a"])", R"(["x","a"])", true, {"x", "a", "b"}},
      {"made where none was", std::nullopt, R"(["x"])", false, {"x", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store().parent_path());
    if (c.at_start) write_store(*c.at_start);
    int calls = 0;
    notice::dismiss("b", [&] {
      if (calls++ > 0) return;
      fs::create_directories(store().parent_path());
      if (c.renamed) {
        ASSERT_TRUE(velmora_core::files::write_file_atomic(store(), c.theirs));
      } else {
        velmora_test::write_text(store(), c.theirs);
      }
    });
    EXPECT_EQ(calls, 2) << "tried again once";
    EXPECT_EQ(notice::dismissed_ids(), c.after);
    EXPECT_EQ(velmora_test::names_in(store().parent_path()), std::vector<std::string>{"dismissed-notices.json"});
  }
}

TEST_F(NoticeTest, UnreadableStoreIsReplacedByTheNewId) {
  const std::string bad[] = {
      R"({"ids":["a"]})", R"(["a",1])", R"(["a"] x)", "[\"a\xFF\"]", "", "not json",
  };
  for (const auto& text : bad) {
    write_store(text);
    EXPECT_TRUE(notice::dismissed_ids().empty()) << text;
    notice::dismiss("new");
    EXPECT_EQ(velmora_test::read_text(store()), R"(["new"])") << text;
  }
  // A folder where the file should be counts as unreadable too; the write then fails quietly.
  fs::remove(store());
  fs::create_directories(store() / "inner");
  EXPECT_TRUE(notice::dismissed_ids().empty());
  notice::dismiss("new");
  EXPECT_TRUE(fs::is_directory(store()));
}

TEST_F(NoticeTest, DismissWithoutAUsableFolderIsQuiet) {
  // "brennick" is a file: the folder cannot be made and nothing is stored.
  velmora_test::write_text(data_.path() / "brennick", "x");
  notice::dismiss("a");
  EXPECT_EQ(velmora_test::read_text(data_.path() / "brennick"), "x");
  EXPECT_TRUE(notice::dismissed_ids().empty());
}
