/*
 * Checks which maker's notice the app shows, and how a dismissed one is remembered. A lookup asks
 * a loopback server for the product notice, falls back to the general one if that gives no valid
 * notice, and then drops it if it names other products or its id was dismissed. Dismissed ids live
 * in a JSON list under the data folder, which the fixture moves to a temporary one, so the tests
 * can write, damage or block that file. Dismissals are written either directly or later on a
 * worker; tests of the second kind wait for the pending writes before they read the file.
 */
#include "notice.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_work.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/hung_share.hpp"
#include "support/log_capture.hpp"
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
  // Saves HOME too, though only XDG_DATA_HOME is changed here, because one test changes both. The
  // values are copied into strings before setenv runs, since the pointer from getenv may not
  // survive a change.
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      else saved_.emplace_back(name, std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
  }
  // A variable that was unset is removed again rather than set to an empty text, as the two can
  // mean different things to a reader.
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  // Spelled out here instead of taken from the code under test, so a change of the folder or file
  // name makes the tests fail.
  [[nodiscard]] fs::path store() const { return data_.path() / "brennick" / "dismissed-notices.json"; }
  // A new temporary folder has no "brennick" in it, so the folder is made before the file.
  void write_store(const std::string& text) const {
    fs::create_directories(store().parent_path());
    velmora_test::write_text(store(), text);
  }

  velmora_test::TempFolder data_;
  // The names are string literals and outlive the fixture, so plain pointers are enough; an empty
  // value marks a variable that was not set.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Options that point at the loopback server and wait only 1 ms before asking. The environment
// lookup finds nothing, so variables set on the machine that runs the tests cannot change the
// outcome through it.
maker::Options quick(const HttpServer& srv) {
  maker::Options o;
  o.base = srv.base_url();
  o.delay = 1ms;
  o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

const std::string kProduct(notice::kProductNoticePath);
const std::string kGeneral(notice::kGeneralNoticePath);

// The paths in the order they were asked for, which shows whether the general notice was tried and
// that the product notice came first.
std::vector<std::string> paths(const HttpServer& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.requests()) out.push_back(r.path);
  return out;
}

}  // namespace

// The line drawn here is between no valid notice and a valid one not meant for this app. A failed,
// late, broken or malformed product answer leads to the general notice. A valid one whose "apps"
// leaves this app out ends the lookup: nothing is shown and the general path is not asked.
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
  // The product name in "apps" is matched with its case, so "Velmora" does not count as "velmora",
  // and an empty list names nobody while null means no limit. Only the exact "{app}" is replaced.
  // An empty url stays an empty text, unlike null, which counts as absent. A repeated key or text
  // after the object makes the notice invalid, but a stray byte is turned into U+FFFD.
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
    // A path without a handler answers 404, which is how a case says that a notice does not exist.
    if (c.product) srv.on(kProduct, [&](const auto&) { return *c.product; });
    if (c.general) srv.on(kGeneral, [&](const auto&) { return *c.general; });
    auto o = quick(srv);
    // Far shorter than the 3 s delay of the time-out case, so that case gives up on the product
    // notice and moves on.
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
  // The store is read again for this lookup: the same server and id now give the notice, because
  // the file was changed in between.
  EXPECT_EQ(velmora_test::run_async(notice::lookup(quick(srv))),
            (Notice{"p1", "Hello", std::nullopt, std::nullopt, std::nullopt}));
}

// The status is judged before the body: a valid notice sent with 404 or 599 is ignored, while 203
// is accepted like 200.
TEST_F(NoticeTest, GetTreatsErrorStatusesAsNoNotice) {
  HttpServer srv;
  const std::string body = R"({"id":"n","text":"t"})";
  srv.on("/a", [&](const auto&) { return HttpReply::json(body, 200); });
  srv.on("/b", [&](const auto&) { return HttpReply::json(body, 404); });
  srv.on("/c", [&](const auto&) { return HttpReply::json(body, 599); });
  srv.on("/d", [&](const auto&) { return HttpReply::json(body, 203); });
  // Asks for one address with no fallback, unlike the lookup, so an empty result speaks for that
  // answer alone.
  auto get = [&](const char* path) { return velmora_test::run_async(notice::get(srv.url(path), quick(srv))); };
  EXPECT_EQ(get("/a"), (Notice{"n", "t", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(get("/b"), std::nullopt);
  EXPECT_EQ(get("/c"), std::nullopt);
  EXPECT_EQ(get("/d"), (Notice{"n", "t", std::nullopt, std::nullopt, std::nullopt}));
  // get itself does not replace the placeholder; the lookup does.
  EXPECT_EQ(notice::with_product_name("{app}{app}"), "VelmoraVelmora");
}

// A usable XDG_DATA_HOME decides the path; if it is relative or unset, the path falls back to
// .local/share under HOME. The fixture puts both variables back afterwards.
TEST_F(NoticeTest, DismissedPathFollowsTheDataHome) {
  EXPECT_EQ(notice::dismissed_path(), store());
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  EXPECT_EQ(notice::dismissed_path(), fs::path("/home/someone/.local/share/brennick/dismissed-notices.json"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(notice::dismissed_path(), fs::path("/home/someone/.local/share/brennick/dismissed-notices.json"));
}

TEST_F(NoticeTest, DismissAppendsCompactly) {
  // No file yet counts as an empty list, not as an error.
  EXPECT_TRUE(notice::dismissed_ids().empty());
  notice::dismiss("first");
  EXPECT_EQ(velmora_test::read_text(store()), R"(["first"])");
  // Quotes are escaped as JSON needs, while the accented letter is written as it is, not as an
  // escape sequence.
  notice::dismiss("with \"quote\" and é");
  EXPECT_EQ(velmora_test::read_text(store()), R"(["first","with \"quote\" and é"])");
  EXPECT_EQ(notice::dismissed_ids(), (std::vector<std::string>{"first", "with \"quote\" and é"}));
  // Only the store is left in the folder: the temporary file was renamed over it.
  EXPECT_EQ(velmora_test::names_in(store().parent_path()), std::vector<std::string>{"dismissed-notices.json"});
}

// The odd spacing of the file serves as a marker. It survives the dismissal of "b", which is
// already listed, so nothing was written; the new id "c" causes a full rewrite in compact form,
// and the spacing is gone.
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
  // A hard link shares the file's content, not its name. A write in place would show through it,
  // while a new file renamed over the store leaves it with the old list.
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
    // Removes the folder as well, so a case without a starting list begins with nothing at all.
    // That is why the callback below makes the folder itself.
    fs::remove_all(store().parent_path());
    if (c.at_start) write_store(*c.at_start);
    int calls = 0;
    // The callback runs before each attempt to save, which is where the other copy's change is
    // slipped in.
    notice::dismiss("b", [&] {
      // Only the first attempt is disturbed. The second finds the store as it was last read and
      // succeeds, which makes two calls in all; a change on each attempt would keep the save from
      // settling.
      if (calls++ > 0) return;
      fs::create_directories(store().parent_path());
      // The two ways of writing differ in what they leave to notice: a rename puts a new file
      // under the name, a write in place changes the content of the same one.
      if (c.renamed) {
        ASSERT_TRUE(velmora_core::files::write_file_atomic(store(), c.theirs));
      } else {
        velmora_test::write_text(store(), c.theirs);
      }
    });
    EXPECT_EQ(calls, 2) << "tried again once";
    // The ids of the other copy come first and in their order, with "b" added at the end, so the
    // retry started from the new list and not from the one read at first.
    EXPECT_EQ(notice::dismissed_ids(), c.after);
    EXPECT_EQ(velmora_test::names_in(store().parent_path()), std::vector<std::string>{"dismissed-notices.json"});
  }
}

// A store that exists but cannot be read is never written over: the ids of the maker's other
// products in it stay, and the dismissal lasts for the run. One that reads but is not a list of
// ids is kept by a second name before the new list is written.
TEST_F(NoticeTest, AStoreThatCannotBeReadIsNeverWrittenOverAndAnInvalidOneIsKept) {
  // How the store is spoiled. The first kind can be read but may hold anything; the other three
  // cannot be taken in at all, which decides between replacing the file and leaving it alone.
  enum class Put { Text, Unreadable, TooLarge, Folder };
  struct Case {
    const char* what;
    Put put;
    std::string text;  // Put::Text, Put::Unreadable
    // Written means that the new list was saved after the old file was set aside; Unreadable means
    // that the file was left as it is.
    notice::Stored outcome;
    std::string said;  // in the one WARN line, after the path
  };
  const std::string path_shown = store().string();
  const Case cases[] = {
      {"a trailing comma", Put::Text, R"(["n1","other-app-7",])", notice::Stored::Written,
       " is not a list of notice ids ("},
      {"a list of objects", Put::Text, R"([{"id":"n1"},{"id":"other-app-7"}])", notice::Stored::Written,
       " is not a list of notice ids ("},
      {"text that is not UTF-8", Put::Text, "[\"n1\",\"other-app-7\xFF\"]", notice::Stored::Written,
       " is not a list of notice ids ("},
      {"an object", Put::Text, R"({"ids":["n1"]})", notice::Stored::Written, " is not a list of notice ids ("},
      {"a number among the ids", Put::Text, R"(["n1",1])", notice::Stored::Written, " is not a list of notice ids ("},
      {"text after the list", Put::Text, R"(["n1"] x)", notice::Stored::Written, " is not a list of notice ids ("},
      {"empty", Put::Text, "", notice::Stored::Written, " is not a list of notice ids ("},
      {"mode 000, read as another user", Put::Unreadable, R"(["n1","other-app-7"])", notice::Stored::Unreadable,
       " cannot be read (Permission denied); the notices dismissed now stay hidden for this run only, and the file "
       "is left as it is"},
      {"too large", Put::TooLarge, "", notice::Stored::Unreadable, " is too large ("},
      {"a folder in its place", Put::Folder, "", notice::Stored::Unreadable, " cannot be read ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store().parent_path());
    fs::create_directories(store().parent_path());
    // The content to compare with afterwards. It stays empty for the folder, which has no text of
    // its own.
    std::string before;
    switch (c.put) {
      case Put::Text:
      case Put::Unreadable:
        write_store(c.text);
        before = c.text;
        break;
      case Put::TooLarge: {
        // Sparse: a size no list of ids reaches, at no cost.
        velmora_test::write_text(store(), R"(["n1"])");
        // One byte past the limit, the smallest size that is refused.
        fs::resize_file(store(), notice::kStoreMaxBytes + 1);
        before = velmora_test::read_text(store());
        break;
      }
      case Put::Folder:
        fs::create_directories(store() / "inner");
        break;
    }
    velmora_test::LogCapture log;
    notice::Stored outcome{};
    if (c.put == Put::Unreadable) {
      // As another user (root reads any file): the file and its folder theirs, the file 000.
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the dismissal as another user";
      constexpr uid_t kNobody = 65534;
      // The other user has to be able to pass through the temporary folder to reach the store.
      fs::permissions(data_.path(), fs::perms(0755));
      // The folder belongs to the other user too, so that user could replace the file by a rename
      // even without reading it. The file therefore stays because the dismissal declines to write,
      // not because the system stops it.
      ASSERT_EQ(::chown(store().parent_path().c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(store().c_str(), kNobody, kNobody), 0);
      fs::permissions(store(), fs::perms::none);
      int pipe_fds[2];
      ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
      // The change of user happens in a child process, so the test itself stays root for its
      // cleanup and the later cases. What the child logs lands in its own memory and has to come
      // back through the pipe.
      const pid_t child = ::fork();
      if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change its
        // groups.
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(120);
        // The result comes back as the exit status. The child leaves with _exit, so it does not
        // run the exit handlers it inherited from the test program.
        const auto done = notice::dismiss("n2");
        const std::string lines = log.text();
        (void)!::write(pipe_fds[1], lines.data(), lines.size());
        ::_exit(static_cast<int>(done));
      }
      ::close(pipe_fds[1]);
      std::string lines;
      char buf[512];
      // Reads until the end of the pipe, which comes only when no writing end is open; the parent
      // closed its own above, or this loop would wait for ever.
      for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
      ::close(pipe_fds[0]);
      int status = 0;
      // Waits only after the pipe is drained, since a child with more to say than the pipe holds
      // would block in its write and not exit.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      outcome = static_cast<notice::Stored>(WEXITSTATUS(status));
      fs::permissions(store(), fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_NE(lines.find("WARN velmora::notice: " + path_shown + c.said), std::string::npos) << lines;
    } else {
      // The note belongs to the process, not to the store, so one left by an earlier case is
      // cleared before this one is compared.
      notice::forget_store_note();
      outcome = notice::dismiss("n2");
      const auto warned = log.messages("WARN velmora::notice: ");
      ASSERT_EQ(warned.size(), 1u) << log.text();
      EXPECT_TRUE(warned[0].starts_with(path_shown + c.said)) << warned[0];
      // What the log says of the file, the window says too.
      EXPECT_EQ(notice::store_note(), warned[0]);
    }
    EXPECT_EQ(outcome, c.outcome);
    const fs::path bad = store().string() + ".bad";
    if (c.outcome == notice::Stored::Written) {
      // The old ids could not be taken over from a file that is not a valid list, so the new one
      // starts with "n2" alone, and the old bytes stay under the ".bad" name.
      EXPECT_EQ(velmora_test::read_text(store()), R"(["n2"])");
      EXPECT_EQ(velmora_test::read_text(bad), before) << "the file as it was, by its second name";
      EXPECT_EQ(velmora_test::names_in(store().parent_path()),
                (std::vector<std::string>{"dismissed-notices.json", "dismissed-notices.json.bad"}));
    } else {
      if (c.put == Put::Folder) EXPECT_TRUE(fs::is_directory(store()));
      else EXPECT_EQ(velmora_test::read_text(store()), before) << "written over";
      // No second name is made in this branch, because the original itself is still in place.
      EXPECT_FALSE(fs::exists(bad));
    }
  }
}

// The window's dismissal is kept for the run at once and written on the store's worker: the
// lookup hides it from then on, and the process's end waits for its write.
TEST_F(NoticeTest, TheWindowsDismissalIsKeptForTheRunAndWrittenOnTheStoresWorker) {
  write_store(R"(["other-app-7"])");
  HttpServer srv;
  // The id is used by no other test here: a dismissal kept for the run outlasts the test and would
  // hide the same id elsewhere in the process.
  srv.on(kProduct, [](const auto&) { return HttpReply::json(R"({"id":"kept-for-run","text":"Hello"})"); });
  // Returns without waiting for the file. The lookup on the next line may run before the write, so
  // it has to find the id in what is kept for the run.
  notice::dismiss_later("kept-for-run");
  EXPECT_EQ(velmora_test::run_async(notice::lookup(quick(srv))), std::nullopt);
  EXPECT_TRUE(velmora_core::files::wait_writes_done(60s));
  EXPECT_EQ(notice::dismissals_pending(), 0u);
  EXPECT_EQ(velmora_test::read_text(store()), R"(["other-app-7","kept-for-run"])");
}

// The store on a share whose server stopped answering: the lookup still gives its notice (past
// its bound), a dismissal waits on the share's worker as a pending write, and once the share is
// gone the dismissal is written to the folder beneath it.
TEST_F(NoticeTest, AStoreThatDoesNotAnswerHoldsNeitherTheLookupNorTheWindow) {
  // The share needs support from the system it runs on; where that is lacking, the test is skipped
  // with the reason.
  if (const auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  write_store(R"(["other-app-7"])");
  HttpServer srv;
  srv.on(kProduct, [](const auto&) { return HttpReply::json(R"({"id":"on-hung-share","text":"Hello"})"); });
  velmora_test::LogCapture log;
  {
    // Covers the store's folder until the end of this block. The list written above lies beneath
    // it, out of reach but unchanged.
    velmora_test::HungShare hung(store().parent_path());
    ASSERT_TRUE(hung.mounted()) << hung.why();
    EXPECT_EQ(velmora_test::run_async(notice::lookup(quick(srv))),
              (Notice{"on-hung-share", "Hello", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(log.contains("WARN velmora::notice: " + store().parent_path().string() +
                             " does not answer; the notice is shown, whether or not it was dismissed before"))
        << log.text();
    notice::dismiss_later("on-hung-share");
    // Counts the writes of the whole process, so at least one is asked for; the count of
    // dismissals on the next line is exact.
    EXPECT_GE(velmora_core::files::pending_writes(), 1u);
    EXPECT_EQ(notice::dismissals_pending(), 1u);
    // Hidden for the run while the share hangs.
    EXPECT_EQ(velmora_test::run_async(notice::lookup(quick(srv))), std::nullopt);
    // The wait has to give up and return false after 200 ms, which shows that a hung share cannot
    // hold the end of the process beyond the bound given.
    EXPECT_FALSE(velmora_core::files::wait_writes_done(200ms));
  }
  // The share went away with the block above, so the waiting write can now go on in the uncovered
  // folder.
  EXPECT_TRUE(velmora_core::files::wait_writes_done(60s));
  EXPECT_EQ(notice::dismissals_pending(), 0u);
  // The older id is still there: the write read the list beneath the share before adding to it.
  EXPECT_EQ(velmora_test::read_text(store()), R"(["other-app-7","on-hung-share"])");
}

TEST_F(NoticeTest, DismissWithoutAUsableFolderIsQuiet) {
  // "brennick" is a file: the folder cannot be made and nothing is stored.
  velmora_test::write_text(data_.path() / "brennick", "x");
  // The dismissal must return normally although its folder cannot be made. The file in the way
  // keeps its content, and the id is missing from the list read back.
  notice::dismiss("a");
  EXPECT_EQ(velmora_test::read_text(data_.path() / "brennick"), "x");
  EXPECT_TRUE(notice::dismissed_ids().empty());
}
