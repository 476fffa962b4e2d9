/*
 * Shows a Root's tree in a GTK window through a WebKit view, and supplies the worker threads,
 * main-loop posting and desktop services that components use. The window serves its own page and
 * script under a private URI scheme, with a content policy that shuts out other sources. Batches
 * from the root go to the page as script calls, and the page's messages come back as JSON that is
 * turned into Root::dispatch calls. The root is mounted before the page loads, so batches queue
 * until the page reports "ready". A second "ready" means a fresh page, for which a new root is
 * built. GTK must be initialized, as init_display does, before a Window is made.
 */
#include "ui/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "assets.hpp"

namespace velmora::ui {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kScheme = "velmora";
// serve compares these two as whole strings, and decide_policy lets a navigation through only to
// the first.
constexpr std::string_view kPageUri = "velmora://app/";
constexpr std::string_view kScriptUri = "velmora://app/page.js";

// Runs `fn` on the main loop, always later (never inside the caller).
void idle(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
  // The function is moved to the heap because the source outlives this call. The source's destroy
  // callback deletes it, which also covers a source that goes away without having run.
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* s = g_idle_source_new();
  g_source_set_priority(s, priority);
  g_source_set_callback(
      s,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  // Attaching to the default context may be done from another thread, which is what lets workers
  // hand work to the main loop.
  g_source_attach(s, nullptr);
  // The context holds its own reference from here on.
  g_source_unref(s);
}

std::string sha256_base64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 gives 4 characters for every 3 bytes begun, plus the NUL that EVP_EncodeBlock writes:
  // 32 digest bytes need 4 * 11 + 1 = 45. The call returns 44, without the NUL, and the string is
  // cut to that.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class GtkDesktop : public Desktop {
 public:
  bool set_clipboard(std::string_view text) override {
    // GTK takes clipboard text as UTF-8 only. With a length given, the check also turns down text
    // that holds a NUL byte.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return false;
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    return true;
  }
  bool open_uri(std::string_view uri) override {
    // The view need not end in a NUL, which the C call needs, hence the copy.
    std::string u(uri);
    GError* err = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err);
    // A link the desktop cannot open shows nothing and logs nothing.
    if (err) g_error_free(err);
    return ok != FALSE;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Runtime

struct GtkRuntime::Impl {
  asio::io_context io;
  // Counts as outstanding work, so run() does not return in the workers while nothing is queued.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
};

GtkRuntime::GtkRuntime(int workers) : impl_(std::make_unique<Impl>()) {
  // hardware_concurrency() may report 0 when the number is unknown; at least one worker is started
  // then.
  if (workers <= 0) workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < workers; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

GtkRuntime::~GtkRuntime() {
  impl_->guard.reset();
  // Handlers still queued are not run, but one already running is waited for by the joins. The
  // threads use `impl_`, so they must have ended before it is freed.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

asio::io_context& GtkRuntime::io() { return impl_->io; }

void GtkRuntime::post_main(std::function<void()> fn) { idle(std::move(fn)); }

// Looks at the environment first to give a clearer reason; a variable set to nothing counts as
// unset. gtk_init_check reports failure to the caller, where gtk_init would end the process.
bool init_display(std::string& why) {
  const char* x = g_getenv("DISPLAY");
  const char* w = g_getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!w || !*w)) {
    why = "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    return false;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    why = "the display cannot be opened";
    return false;
  }
  return true;
}

// Runs the main loop from inside the caller, so events, frames and posted work can happen before
// it returns. `done` is tested before the deadline, so a condition that already holds succeeds
// even with a limit of zero. The deadline is looked at between iterations, so a slow callback can
// overrun it.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // A short tick wakes the loop to look at conditions that no source signals.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Window

struct Window::Impl {
  WindowConfig config;
  Contexts contexts;
  Node top;
  // Declared before `root`, like `desktop` and `lasting`, so that they are destroyed after it; the
  // root holds pointers to them.
  GtkRuntime runtime;
  GtkDesktop desktop;
  Lasting lasting;  // outlives every root
  std::unique_ptr<Root> root;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string page;
  std::string csp;
  bool page_ready = false;
  bool page_seen = false;  // a second "ready" means the page was loaded again
  bool frame_pending = false;
  std::vector<std::string> pending;  // batches written before the page was ready
  int refused = 0;

  void send(std::string batch) {
    // Batches depend on the ones before them, since they name nodes created earlier, so they are
    // kept in order and none is dropped here.
    if (!page_ready) {
      pending.push_back(std::move(batch));
      return;
    }
    // A batch is a JSON array, which also reads as a JavaScript literal, so it can stand as the
    // argument without quoting.
    std::string script = "velmora.apply(" + batch + ")";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Folds the requests made before the next frame into one idle callback. Its priority is below
  // that of post_main, so work already posted runs first and its changes land in the same frame.
  void request_frame() {
    if (frame_pending) return;
    frame_pending = true;
    idle(
        [this] {
          // Cleared before the frame runs, so that a request made during it schedules another one.
          frame_pending = false;
          if (root) root->frame();
        },
        G_PRIORITY_HIGH_IDLE);
  }

  // WebKit zooms the page by the desktop's text scale (the screen's font resolution over
  // 96 dpi), so the view keeps the page's least CSS width at that many device pixels.
  void keep_min_size() {
    if (config.min_width <= 0 && config.min_height <= 0) return;
    // A screen without a set resolution reports -1, which would give a negative zoom; the test
    // below also catches NaN and falls back to 1.
    double zoom = gdk_screen_get_resolution(gtk_widget_get_screen(window)) / 96.0;
    if (!(zoom > 0)) zoom = 1.0;
    // At 120 dpi the zoom is 1.25, so a least width of 800 becomes 1000 pixels. The small
    // subtraction keeps a rounding error just above a whole number from adding a pixel. A value of
    // -1 asks GTK for no minimum; the height is passed unscaled.
    const int w = config.min_width > 0 ? static_cast<int>(std::ceil(config.min_width * zoom - 1e-6)) : -1;
    gtk_widget_set_size_request(GTK_WIDGET(view), w, config.min_height > 0 ? config.min_height : -1);
  }

  // A new root numbers its nodes from 1 again and knows nothing of the old tree, which fits an
  // empty page. Component instances are made anew, while what is held in `lasting` stays.
  void make_root() {
    root = std::make_unique<Root>(
        &runtime, contexts, [this](std::string b) { send(std::move(b)); }, [this] { request_frame(); });
  }

  void on_ready() {
    if (page_seen) {
      // The page was loaded again (its process restarted): start over on a fresh page.
      pending.clear();
      // The order matters. Batches waiting for the old page are dropped first, and the page counts
      // as not ready while the new root mounts, so that its first batch is queued and sent by the
      // loop below.
      page_ready = false;
      make_root();
      root->mount(top);
      // Must be set before the loop: otherwise send() would append to `pending` while it is being
      // walked.
      page_ready = true;
      for (auto& b : pending) send(std::move(b));
      pending.clear();
      return;
    }
    page_seen = true;
    page_ready = true;
    // The first batch here is normally the one mount() wrote in the constructor, long before the
    // page could take it.
    for (auto& b : pending) send(std::move(b));
    pending.clear();
  }

  void on_message(const std::string& text) {
    // With exceptions off, text that is not JSON gives a discarded value, which is not an object
    // and is ignored by the next line.
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object()) return;
    auto k = msg.value("k", std::string());
    if (k == "ready") {
      on_ready();
    } else if (k == "ev") {
      auto t = msg.value("t", -1);
      auto id = msg.value("id", 0u);
      // The number is used as an index per event type, so it is checked before the cast; a missing
      // "t" becomes -1 and ends here.
      if (t < 0 || t >= static_cast<int>(kEventTypes) || !root) return;
      EventData data;
      if (auto it = msg.find("v"); it != msg.end() && it->is_string()) data.value = it->get<std::string>();
      // Other kinds of number are ignored, leaving the sequence at its default.
      if (auto it = msg.find("q"); it != msg.end() && it->is_number_unsigned()) data.seq = it->get<std::uint32_t>();
      root->dispatch(id, static_cast<EventType>(t), data);
    }
  }
};

namespace {

// Answers each request for the private scheme: the page, its script, or a 404 error for the rest.
// The user pointer is the window's Impl, so the page text must be ready before the first load.
void serve(WebKitURISchemeRequest* request, gpointer user) {
  auto* impl = static_cast<Window::Impl*>(user);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string body;
  const char* type = nullptr;
  if (uri == kPageUri) {
    body = impl->page;
    type = "text/html; charset=utf-8";
  } else if (uri == kScriptUri) {
    body = std::string(assets::kScript);
    type = "text/javascript; charset=utf-8";
  } else {
    GError* err = g_error_new_literal(g_quark_from_static_string("velmora"), 404, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // g_bytes_new copies the body, so the stream stays valid after this function returns and the
  // local string is gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(resp, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", impl->csp.c_str());
  // With headers of its own the response takes its type from them, not from the setter.
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, so they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Lets the view go to its own page and nowhere else. TRUE says the decision was made here; FALSE
// leaves other kinds, such as responses, to WebKit's default. The page's own address must stay
// allowed, because it is also loaded again after the web process ends.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer user) {
  auto* impl = static_cast<Window::Impl*>(user);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(req);
    if (uri == kPageUri) {
      webkit_policy_decision_use(decision);
    } else {
      ++impl->refused;
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Requests for a new window are refused whatever their address, and count in the same total as
    // refused navigations.
    ++impl->refused;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Keeps only the editing entries of the view's context menu: no reload, no navigation.
gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Walks a copy, because removing an item changes the menu's own list.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING: break;
      // Separators are not among the kept actions, so they go as well.
      default: webkit_context_menu_remove(menu, item);
    }
  }
  // Frees the copied list cells only; the items belong to the menu.
  g_list_free(items);
  // TRUE keeps the menu from opening, so a click where nothing can be edited or copied does not
  // show an empty one.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// The page sends its messages as JSON text, so a value that is not a string is dropped before
// parsing.
void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer user) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* s = jsc_value_to_string(value);
  std::string text = s ? s : "";
  g_free(s);
  static_cast<Window::Impl*>(user)->on_message(text);
}

void add_item(GtkWidget* menu, const char* label, GCallback cb, gpointer data, GtkAccelGroup* accel = nullptr,
              guint key = 0, GdkModifierType mods = GDK_CONTROL_MASK) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  g_signal_connect(item, "activate", cb, data);
  // Without both a group and a key the item gets no shortcut; the modifier is Ctrl unless another
  // is given.
  if (accel && key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

// The signal's data pointer already carries the view, so the command is a template argument and
// each command gets its own callback.
template <const char* Command>
void editing(GtkMenuItem*, gpointer view) {
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), Command);
}
// Named arrays, because a string literal cannot be a template argument.
constexpr char kCopy[] = WEBKIT_EDITING_COMMAND_COPY;
constexpr char kCut[] = WEBKIT_EDITING_COMMAND_CUT;
constexpr char kPaste[] = WEBKIT_EDITING_COMMAND_PASTE;
constexpr char kSelectAll[] = WEBKIT_EDITING_COMMAND_SELECT_ALL;

GtkWidget* menu_bar(GtkWidget* window, WebKitWebView* view) {
  GtkAccelGroup* accel = gtk_accel_group_new();
  // Tied to the window, so the shortcuts work while the menus are closed.
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  GtkWidget* bar = gtk_menu_bar_new();

  GtkWidget* win_menu = gtk_menu_new();
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  add_item(win_menu, "_Minimize", G_CALLBACK(+[](GtkMenuItem*, gpointer w) { gtk_window_iconify(GTK_WINDOW(w)); }),
           window, accel, GDK_KEY_m);
  add_item(
      win_menu, "_Zoom", G_CALLBACK(+[](GtkMenuItem*, gpointer w) {
        // Works as a toggle: a maximized window goes back to its former size.
        if (gtk_window_is_maximized(GTK_WINDOW(w)))
          gtk_window_unmaximize(GTK_WINDOW(w));
        else
          gtk_window_maximize(GTK_WINDOW(w));
      }),
      window);
  gtk_menu_shell_append(GTK_MENU_SHELL(win_menu), gtk_separator_menu_item_new());
  // Goes the same way as the window manager's close button; the default handling destroys the
  // window, and its "destroy" handler ends gtk_main.
  add_item(win_menu, "_Close Window", G_CALLBACK(+[](GtkMenuItem*, gpointer w) { gtk_window_close(GTK_WINDOW(w)); }),
           window, accel, GDK_KEY_w);
  GtkWidget* win_item = gtk_menu_item_new_with_mnemonic("_Window");
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(win_item), win_menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), win_item);

  GtkWidget* edit_menu = gtk_menu_new();
  add_item(edit_menu, "Cu_t", G_CALLBACK(editing<kCut>), view, accel, GDK_KEY_x);
  add_item(edit_menu, "_Copy", G_CALLBACK(editing<kCopy>), view, accel, GDK_KEY_c);
  add_item(edit_menu, "_Paste", G_CALLBACK(editing<kPaste>), view, accel, GDK_KEY_v);
  gtk_menu_shell_append(GTK_MENU_SHELL(edit_menu), gtk_separator_menu_item_new());
  add_item(edit_menu, "Select _All", G_CALLBACK(editing<kSelectAll>), view, accel, GDK_KEY_a);
  GtkWidget* edit_item = gtk_menu_item_new_with_mnemonic("_Edit");
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(edit_item), edit_menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), edit_item);
  return bar;
}

}  // namespace

// Builds the page and its policy first, then the view with its handlers, then the window, and
// mounts the root before loading the page. Signal handlers and the scheme handler get the address
// of the Impl, which lives on the heap and so stays put.
Window::Window(WindowConfig config, Contexts contexts, Node top) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.config = std::move(config);
  m.top = std::move(top);
  m.contexts = std::move(contexts);

  // The head's style element is allowed by its hash: no other style source, no remote load.
  std::string style_body;
  {
    constexpr std::string_view open = "<style>";
    // The hash has to cover exactly the text between the tags. For "<style>a{}</style>" the tags
    // are at 0 and 10, so 10 - 0 - 7 = 3 characters are taken from 7, giving "a{}". Only the first
    // style element is found, and only when its opening tag has no attributes.
    auto a = m.config.head.find(open);
    auto b = m.config.head.find("</style>");
    if (a != std::string::npos && b != std::string::npos && b > a)
      style_body = m.config.head.substr(a + open.size(), b - a - open.size());
  }
  // Starts from nothing allowed and opens two things: scripts from the page's own origin and the
  // one hashed style. A change to the style text is picked up here because the hash is computed
  // for each window.
  m.csp = "default-src 'none'; script-src 'self'; style-src 'sha256-" + sha256_base64(style_body) +
          "'; img-src 'none'; font-src 'none'; connect-src 'none'; media-src 'none'; object-src 'none'; "
          "frame-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'";
  // `defer` makes the script run after the document is parsed, so the body exists when the first
  // operations arrive.
  m.page = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">" + m.config.head +
           "<script src=\"velmora://app/page.js\" defer></script></head><body></body></html>";

  // An ephemeral context keeps the view's website data in memory instead of on disk.
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, std::string(kScheme).c_str(), serve, &m, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "velmora");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // name after "::" must equal the registered one.
  g_signal_connect(ucm, "script-message-received::velmora", G_CALLBACK(message), &m);
  webkit_user_content_manager_register_script_message_handler(ucm, "velmora");

  // The context and the content manager can be set only at construction, so the view is made with
  // its properties in one call.
  m.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings,
                                        "user-content-manager", ucm, nullptr));
  // The view holds its own references to these three.
  g_object_unref(ctx);
  g_object_unref(settings);
  g_object_unref(ucm);
  g_signal_connect(m.view, "decide-policy", G_CALLBACK(decide_policy), &m);
  g_signal_connect(m.view, "context-menu", G_CALLBACK(context_menu), &m);
  // Returning null tells WebKit that no view is made for the new window.
  g_signal_connect(m.view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer p) -> GtkWidget* {
                     ++static_cast<Impl*>(p)->refused;
                     return nullptr;
                   }),
                   &m);
  g_signal_connect(m.view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                     // The fresh page sends "ready" again, which on_ready() takes as the sign to
                     // build a new root.
                     webkit_web_view_load_uri(v, std::string(kPageUri).c_str());
                   }),
                   nullptr);

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m.window), m.config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(m.window), m.config.width, m.config.height);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), menu_bar(m.window, m.view), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(m.window), box);
  // The view accepts no drops, so a file or link dragged onto it is not opened.
  gtk_drag_dest_unset(GTK_WIDGET(m.view));
  m.keep_min_size();
  // The screen outlives this window, so the destructor has to disconnect this handler by the same
  // data pointer.
  g_signal_connect(gtk_widget_get_screen(m.window), "notify::resolution",
                   G_CALLBACK(+[](GdkScreen*, GParamSpec*, gpointer p) { static_cast<Impl*>(p)->keep_min_size(); }), &m);
  g_signal_connect(m.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  // The extra reference keeps the pointer valid after the user closes the window, until the
  // destructor lets go of it.
  g_object_ref(m.window);

  // Added before make_root(), which passes these contexts to the root.
  m.contexts.put<Desktop*>(&m.desktop);
  m.contexts.put<Lasting*>(&m.lasting);
  m.make_root();
  // Renders at once; the first batch waits in `pending` until the page says it is ready.
  m.root->mount(m.top);
  webkit_web_view_load_uri(m.view, std::string(kPageUri).c_str());
}

Window::~Window() {
  // The root goes first, while the window, the runtime and the contexts that components may use
  // still exist.
  impl_->root.reset();
  if (impl_->window) {
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(impl_->window), impl_.get());
    // The "destroy" handler was connected with null data and is found by it. Left in place, it
    // would call gtk_main_quit for a loop that may not be this window's.
    g_signal_handlers_disconnect_by_data(impl_->window, nullptr);
    gtk_widget_destroy(impl_->window);
    g_object_unref(impl_->window);
  }
}

void Window::show() { gtk_widget_show_all(impl_->window); }

void Window::present() { gtk_window_present(GTK_WINDOW(impl_->window)); }

// Blocks until the window is destroyed, since its "destroy" handler is what quits the loop.
void Window::run() {
  show();
  gtk_main();
}

// Runs a script in the page and waits up to 30 seconds, with the main loop running meanwhile. The
// result comes as JSON text, so the string a is returned as "a" with its quotes. A script error
// and a timeout both give nullopt.
std::optional<std::string> Window::eval(std::string_view script) {
  // Shared with the callback, which may come after this call gave up waiting.
  struct Wait {
    bool done = false;
    std::optional<std::string> value;
  };
  auto wait = std::make_shared<Wait>();
  std::string s(script);
  webkit_web_view_evaluate_javascript(
      impl_->view, s.data(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer p) {
        // Takes back the heap-allocated shared pointer passed to the call, so it is freed on each
        // way out of the callback.
        std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (err) {
          g_error_free(err);
        } else if (v) {
          // A result with no JSON form, such as undefined, gives a null pointer and is returned as
          // the text "null".
          char* json = jsc_value_to_json(v, 0);
          (*w)->value = json ? std::string(json) : std::string("null");
          g_free(json);
          g_object_unref(v);
        }
        (*w)->done = true;
      },
      new std::shared_ptr<Wait>(wait));
  run_until([&] { return wait->done; }, std::chrono::seconds(30));
  if (!wait->done) return std::nullopt;
  return wait->value;
}

bool Window::ready() const { return impl_->page_ready; }

// Captures the toplevel, menu bar included. There is no GdkWindow until the window has been
// realized, so a call before show() returns false.
bool Window::snapshot_png(const std::string& path) {
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  if (!gw) return false;
  int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
  if (!pb) return false;
  GError* err = nullptr;
  gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
  if (err) g_error_free(err);
  g_object_unref(pb);
  return ok != FALSE;
}

GtkWidget* Window::gtk_window() const { return impl_->window; }
WebKitWebView* Window::view() const { return impl_->view; }
// A reloaded page replaces the root, so the reference must not be kept across turns of the main
// loop.
Root& Window::root() { return *impl_->root; }
Runtime& Window::runtime() { return impl_->runtime; }
Desktop& Window::desktop() { return impl_->desktop; }
int Window::refused_navigations() const { return impl_->refused; }

}  // namespace velmora::ui
