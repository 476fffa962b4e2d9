// The page script and the patching in a real WebKitGTK view: batches become the expected
// DOM, outside text stays text, a field keeps what the user typed and its caret while its
// component renders again, and the view never navigates away.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "assets.hpp"
#include "ui/component.hpp"
#include "ui/window.hpp"
#include "window/display.hpp"

namespace {

using namespace velmora::ui;
using namespace std::chrono_literals;

struct PageState {
  std::vector<std::string> rows{"a", "b", "c"};
  std::string name = "plain";
  std::string typed;
  std::string entry;                   // the clearing form's field
  std::vector<std::string> submitted;  // what that field held at each submit
  int renders = 0;
  int clicks = 0;
};

PageState* g_state = nullptr;
ComponentBase* g_top = nullptr;

class Page : public Component<NoProps> {
 public:
  Page() { g_top = this; }
  Node render() override {
    auto& s = *g_state;
    ++s.renders;
    std::vector<Node> rows;
    for (const auto& r : s.rows) rows.push_back(h("li").key(r).text(r));
    return h("div")
        .cls("page")
        .child(h("ul").children(std::move(rows)))
        .child(h("span").cls("name").title(s.name).text(s.name))
        .child(h("span").cls("renders").text(std::to_string(s.renders)))
        .child(h("input").cls("field").value(s.typed).on_input([](const std::string& v) {
          g_state->typed = v;
          g_top->redraw();
        }))
        .child(h("button").cls("go").text("go").on_click([] {
          ++g_state->clicks;
          g_top->redraw();
        }))
        .child(h("a").cls("link").attr("href", "https://example.invalid/").text("link"))
        .child(h("form")
                   .cls("entry")
                   .on_submit([] { g_state->submitted.push_back(g_state->entry); }, prevent | clear)
                   .child(h("input").attr("type", "text").value(s.entry).on_input([](const std::string& v) {
                     g_state->entry = v;
                     g_top->redraw();
                   })));
  }
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_state = &state_;
    WindowConfig config{"page test", 800, 600, "<style>" + std::string(velmora::assets::kStyle) + "</style>"};
    window_ = std::make_unique<Window>(config, Contexts{}, component<Page>({}));
    window_->show();
    ASSERT_TRUE(run_until([&] { return window_->ready() && js("document.querySelector('li') !== null") == "true"; },
                          60s));
  }
  void TearDown() override { window_.reset(); }

  std::string js(const std::string& script) { return window_->eval(script).value_or("<error>"); }
  void redraw_and_wait() {
    int before = state_.renders;
    g_top->redraw();
    ASSERT_TRUE(run_until([&] { return state_.renders > before; }, 60s));
    // One more round trip: the batch was sent before the script below runs.
    js("0");
  }

  PageState state_;
  std::unique_ptr<Window> window_;
};

TEST_F(PageTest, BatchesBuildTheDomAndKeyedMovesKeepNodes) {
  EXPECT_EQ(js("document.querySelector('ul').outerHTML"), R"("<ul><li>a</li><li>b</li><li>c</li></ul>")");
  js("document.querySelectorAll('li')[2].dataset.mark = 'kept'");
  state_.rows = {"c", "x", "a"};
  redraw_and_wait();
  EXPECT_EQ(js("Array.from(document.querySelectorAll('li')).map(e => e.textContent).join(',')"), R"("c,x,a")");
  EXPECT_EQ(js("document.querySelector('li').dataset.mark"), R"("kept")");
  EXPECT_EQ(js("document.querySelector('span.name').getAttribute('title')"), R"("plain")");
}

TEST_F(PageTest, OutsideTextShowsLiterallyAndRunsNothing) {
  js("window.__ran = 0; window.alert = function () { window.__ran = 1; }");
  state_.name = "<img src=x onerror=alert(1)>";
  redraw_and_wait();
  EXPECT_EQ(js("document.querySelector('span.name').textContent"), R"("<img src=x onerror=alert(1)>")");
  EXPECT_EQ(js("document.querySelector('span.name').getAttribute('title')"), R"("<img src=x onerror=alert(1)>")");
  EXPECT_EQ(js("document.querySelectorAll('img').length"), "0");
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(js("window.__ran"), "0");
}

TEST_F(PageTest, AFieldKeepsWhatWasTypedAndItsCaretWhileItsComponentRendersAgain) {
  // The user types "btc" and moves the caret after "b".
  js("var f = document.querySelector('input.field'); f.focus(); f.value = 'btc'; f.setSelectionRange(1, 1);"
     "f.dispatchEvent(new Event('input', {bubbles: true}))");
  ASSERT_TRUE(run_until([&] { return state_.typed == "btc"; }, 60s));
  for (int i = 0; i < 3; ++i) redraw_and_wait();
  EXPECT_EQ(js("document.querySelector('input.field').value"), R"("btc")");
  EXPECT_EQ(js("document.querySelector('input.field').selectionStart"), "1");
  EXPECT_EQ(js("document.activeElement === document.querySelector('input.field')"), "true");
}

// A form whose submit clears: the page empties its field in the same turn as the submit, so
// a key that follows is not joined to what was sent; a field of blanks is left as it is.
TEST_F(PageTest, AClearingSubmitEmptiesItsFieldAtOnce) {
  const std::string field = "document.querySelector('form.entry input')";
  EXPECT_EQ(js("(function(){var f=" + field + ";f.focus();f.value='eth';f.dispatchEvent(new Event('input',{bubbles:true}));"
               "f.form.requestSubmit();var emptied=f.value;"
               "f.value='x';f.dispatchEvent(new Event('input',{bubbles:true}));return emptied;})()"),
            R"("")");
  ASSERT_TRUE(run_until([&] { return state_.entry == "x"; }, 60s));
  EXPECT_EQ(state_.submitted, std::vector<std::string>{"eth"});
  redraw_and_wait();
  EXPECT_EQ(js(field + ".value"), R"("x")");
  EXPECT_EQ(js("document.activeElement === " + field), "true");

  js("(function(){var f=" + field + ";f.value=' \\u00a0 ';f.dispatchEvent(new Event('input',{bubbles:true}));"
     "f.form.requestSubmit();return 0;})()");
  ASSERT_TRUE(run_until([&] { return state_.submitted.size() == 2; }, 60s));
  EXPECT_EQ(state_.submitted[1], " \u00a0 ");
  redraw_and_wait();
  EXPECT_EQ(js(field + ".value"), "\" \u00a0 \"");
  EXPECT_EQ(state_.entry, " \u00a0 ");
}

TEST_F(PageTest, ClicksReachTheirHandler) {
  js("document.querySelector('button.go').click()");
  ASSERT_TRUE(run_until([&] { return state_.clicks == 1; }, 60s));
}

TEST_F(PageTest, TheViewRefusesEveryOtherAddress) {
  js("document.querySelector('a.link').click()");
  js("window.open('https://example.invalid/popup')");
  js("location.href = 'https://example.invalid/'");
  js("location.href = 'file:///etc/passwd'");
  // The link and the new window never even ask (the page prevents the one, WebKit blocks
  // the other); the address change asks and is refused.
  ASSERT_TRUE(run_until([&] { return window_->refused_navigations() >= 1; }, 60s));
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(js("document.URL"), R"("velmora://app/")");
  EXPECT_EQ(js("document.querySelectorAll('li').length"), "3");
}

// Where the focused element leaves the page in a batch, the focus goes on to the nearest heir
// of its group after its place (a control replaced, the next one of a list), else the last one
// before it; never to a disabled one or one of another group, and nowhere when the focused
// element stays or belongs to no group. Batches written out here, as the layer sends them.
TEST_F(PageTest, TheFocusGoesOnToAnHeirOfTheRemovedFocusedElement) {
  // A box of buttons "a" to "f": a, [b inside a wrapper], c disabled, d, e of another group,
  // f of none.
  const std::string setup = R"((function(){
    var ops=[["e",9000,"div"],["i",0,9000,0],["e",9020,"span"]];
    [["a","g",0],["b","g",0],["c","g",1],["d","g",0],["e","other",0],["f",null,0]].forEach(function(b,i){
      var id=9001+i;ops.push(["e",id,"button"],["a",id,"id",b[0]],["t",9101+i,b[0]],["i",id,9101+i,0]);
      if(b[1])ops.push(["a",id,"data-heir",b[1]]);if(b[2])ops.push(["a",id,"disabled",""]);
      ops.push(i===1?["i",9020,id,0]:["i",9000,id,0]);if(i===1)ops.push(["i",9000,9020,0]);});
    velmora.apply(ops);return document.querySelectorAll('#b').length;})())";
  struct Case {
    const char* what;
    const char* focused;
    const char* batch;
    const char* then;  // the focused element's id, "" for none
  };
  const Case cases[] = {
      {"its wrapper removed: the next heir, past a disabled one", "b", R"([["d",9020]])", "d"},
      {"the last of its group removed: the one before", "d", R"([["d",9004]])", "b"},
      {"replaced in the same batch: what took its place",
       "d",
       R"([["e",9050,"button"],["a",9050,"id","x"],["a",9050,"data-heir","g"],["t",9150,"x"],["i",9050,9150,0],)"
       R"(["d",9004],["i",9000,9050,9005]])",
       "x"},
      {"another element removed: the focus stays", "b", R"([["d",9001]])", "b"},
      {"an element of no group removed", "f", R"([["d",9006]])", ""},
      {"the only one of its group removed", "e", R"([["d",9005]])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(js(setup), "1");
    ASSERT_EQ(js(std::string("(function(){var e=document.getElementById('") + c.focused +
                 "');e.focus();return document.activeElement===e;})()"),
              "true");
    js(std::string("velmora.apply(") + c.batch + ");0");
    EXPECT_EQ(js("document.activeElement===document.body?'':document.activeElement.id"),
              std::string("\"") + c.then + "\"");
    js("velmora.apply([[\"d\",9000]]);0");
    EXPECT_EQ(js("document.querySelectorAll('#a,#x').length"), "0");
  }
}

}  // namespace

namespace {

// The menu item of the window's menu bar with this label (mnemonics dropped).
GtkWidget* menu_item(GtkWidget* window, const std::string& menu, const std::string& item) {
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
  GtkWidget* bar = GTK_WIDGET(kids->data);
  g_list_free(kids);
  auto find = [](GtkWidget* shell, const std::string& label) -> GtkWidget* {
    GtkWidget* found = nullptr;
    GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = items; l; l = l->next) {
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
      std::string plain;
      for (const char* c = text ? text : ""; *c; ++c)
        if (*c != '_') plain += *c;
      if (plain == label) found = GTK_WIDGET(l->data);
    }
    g_list_free(items);
    return found;
  };
  GtkWidget* top = find(bar, menu);
  if (!top) return nullptr;
  return find(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)), item);
}

TEST_F(PageTest, TheEditMenuActsOnTheFocusedField) {
  ASSERT_NE(menu_item(window_->gtk_window(), "Window", "Close Window"), nullptr);
  js("var f = document.querySelector('input.field'); f.focus(); f.value = 'copy me';"
     "f.dispatchEvent(new Event('input', {bubbles: true}))");
  ASSERT_TRUE(run_until([&] { return state_.typed == "copy me"; }, 60s));
  GtkWidget* select_all = menu_item(window_->gtk_window(), "Edit", "Select All");
  GtkWidget* copy = menu_item(window_->gtk_window(), "Edit", "Copy");
  ASSERT_NE(select_all, nullptr);
  ASSERT_NE(copy, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(select_all));
  ASSERT_TRUE(run_until([&] { return js("document.querySelector('input.field').selectionEnd") == "7"; }, 60s));
  gtk_menu_item_activate(GTK_MENU_ITEM(copy));
  std::string copied;
  ASSERT_TRUE(run_until(
      [&] {
        gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        copied = t ? t : "";
        g_free(t);
        return copied == "copy me";
      },
      60s));
}

}  // namespace
