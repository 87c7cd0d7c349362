// The window on WebKitGTK 4.1 and GTK 3. Everything here runs on the GTK thread except
// close(), which hands its work to that thread's main loop.
#include <atomic>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "desktop/page_bridge.hpp"
#include "desktop/window.hpp"

namespace vantrel::desktop {

namespace {

// Page-side path to the handler that build_view registers under kBridgeHandlerName; every bridge
// stub posts through it.
const char* const kBridgeHandlerExpr = "window.webkit.messageHandlers.vantrel";

// Drops one reference and nulls the pointer, so a second call on the same pointer does nothing.
template <typename T>
void unref_and_clear(T*& object) {
  if (object) g_object_unref(object);
  object = nullptr;
}

class WebKitWindow;

// Owned through a shared_ptr so a close() queued from another thread can tell whether the
// window still exists when the main loop gets to it.
struct State {
  WindowParams params;
  GtkWidget* window = nullptr;  // null once destroyed
  // Set by build_view and cleared by on_destroy; code that talks to the page checks it first.
  WebKitWebView* view = nullptr;
  // Created in build_view and released at the end of run(), after its signal handlers are
  // disconnected.
  WebKitUserContentManager* content = nullptr;
  // Non-null only while run() is inside g_main_loop_run; on_destroy quits it.
  GMainLoop* loop = nullptr;
  PageBridge bridge;
  std::vector<Window::ShownHandler> shown_handlers;
  std::vector<Window::ClosedHandler> closed_handlers;
  Window::CloseConfirmer confirmer;
  // Handed to shown handlers as their Window; the destructor clears it.
  WebKitWindow* owner = nullptr;
  // Set on the first map-event, so the shown handlers and the first page load happen at most once.
  bool shown = false;
  // Makes a second run() fail.
  bool ran = false;
  // Set by the destructor so on_destroy neither calls closed handlers nor quits a loop while the
  // window object is going away.
  bool tearing_down = false;
  // Atomic because close_now() may be called from any thread while the GTK thread reads it in
  // ask_close_question.
  std::atomic<bool> skip_question{false};
};

class WebKitWindow final : public Window {
 public:
  explicit WebKitWindow(const WindowParams& params) : state_(std::make_shared<State>()) {
    state_->params = params;
    state_->owner = this;
  }
  ~WebKitWindow() override;

  bool init(std::string& error);
  void subscribe_shown(ShownHandler handler) override {
    state_->shown_handlers.push_back(std::move(handler));
  }
  void subscribe_closed(ClosedHandler handler) override {
    state_->closed_handlers.push_back(std::move(handler));
  }
  bool set_icon(const std::string& path, std::string& error) override;
  void expose(const std::string& name, ExposedFunction fn) override;
  void set_close_confirmer(CloseConfirmer confirmer) override {
    state_->confirmer = std::move(confirmer);
  }
  bool run(const StartParams& start, std::string& error) override;
  void close() override;
  void close_now() override {
    state_->skip_question = true;
    close();
  }

 private:
  bool build_view(const StartParams& start, std::string& error);

  std::shared_ptr<State> state_;
};

auto logger() { return get_logger("desktop_window"); }

// Replaces all user scripts with a fresh bridge script, injected at document start into the top
// frame of each later load, so every new page gets stubs for all names exposed so far. Only
// scripts are removed, so the no-selection style sheet stays.
void install_bridge_script(State& s) {
  if (!s.content) return;
  webkit_user_content_manager_remove_all_scripts(s.content);
  std::string source = s.bridge.script(kBridgeHandlerExpr);
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(s.content, script);
  webkit_user_script_unref(script);
}

// True means the window may close. close_now(), confirm_close off or the environment switch skip
// the question; a confirmer answers instead of the dialog. gtk_dialog_run blocks in a nested loop,
// and any response other than Yes, such as dismissing the dialog, counts as No.
bool ask_close_question(State& s) {
  if (s.skip_question || !s.params.confirm_close || !close_confirmation_enabled_by_env()) return true;
  if (s.confirmer) return s.confirmer(kCloseQuestion);
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(s.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", kCloseQuestion);
  gtk_window_set_title(GTK_WINDOW(dialog), s.params.title.c_str());
  gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer == GTK_RESPONSE_YES;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<State*>(data);
  // TRUE keeps the window open.
  return ask_close_question(*s) ? FALSE : TRUE;
}

// Pointers are cleared first so every later call sees the window as closed. Each handler's
// std::exception is logged so the remaining handlers still run and the loop still quits.
void on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->window = nullptr;
  s->view = nullptr;
  if (s->tearing_down) return;
  for (auto& handler : s->closed_handlers) {
    try {
      handler();
    } catch (const std::exception& e) {
      logger()->error("closed handler failed: {}", e.what());
    }
  }
  if (s->loop) g_main_loop_quit(s->loop);
}

// The view check also catches a shown handler that closed the window. Because handlers may expose
// functions, the bridge script is reinstalled after them and only then is the page requested.
gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (s->shown || !s->view) return FALSE;
  s->shown = true;
  for (auto& handler : s->shown_handlers) {
    try {
      handler(*s->owner);
    } catch (const std::exception& e) {
      logger()->error("shown handler failed: {}", e.what());
    }
    if (!s->view) return FALSE;  // a handler closed the window
  }
  // Loading only now lets the first page see what the shown handlers exposed.
  install_bridge_script(*s);
  webkit_web_view_load_uri(s->view, s->params.url.c_str());
  return FALSE;
}

// Returns FALSE so other handlers of the signal still run; the failure is only logged.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  logger()->warn("page load failed for {}: {}", uri ? uri : "", error ? error->message : "");
  return FALSE;
}

// The page's value is turned into JSON text and dispatched; a result is rebuilt as a JS value in
// the same context, a failure becomes an error message on the reply. A failed conversion goes on
// as empty text, which dispatch reports as malformed. TRUE tells WebKit the reply is being
// handled.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* s = static_cast<State*>(data);
  char* text = jsc_value_to_json(value, 0);
  BridgeReply answer = s->bridge.dispatch(text ? text : "");
  g_free(text);
  if (answer.ok) {
    std::string out = dump_json(answer.value);
    JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), out.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
  }
  return TRUE;
}

// Runs on the GTK thread from the idle queue. lock() yields nothing if the window object is gone,
// and the window check skips one already closed; gtk_window_close goes through delete-event, so
// the close question still applies.
gboolean close_on_main_thread(gpointer data) {
  auto* weak = static_cast<std::weak_ptr<State>*>(data);
  if (auto s = weak->lock(); s && s->window) gtk_window_close(GTK_WINDOW(s->window));
  return G_SOURCE_REMOVE;
}

// Destroy notify of the idle source; frees the heap weak_ptr once the source is removed.
void delete_weak_state(gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }

// tearing_down must be set before the widget is destroyed, because destroying it runs on_destroy
// at once.
WebKitWindow::~WebKitWindow() {
  state_->tearing_down = true;
  if (state_->window) gtk_widget_destroy(state_->window);
  state_->owner = nullptr;
}

// Both checks come before any widget exists, so a bad colour or size leaves nothing to clean up.
// The signal handlers get the raw State pointer, which stays valid because this object keeps the
// State and destroys the widget in its destructor.
bool WebKitWindow::init(std::string& error) {
  const WindowParams& p = state_->params;
  GdkRGBA colour;
  if (!gdk_rgba_parse(&colour, p.background_color.c_str())) {
    error = "invalid background colour " + p.background_color;
    return false;
  }
  if (p.width <= 0 || p.height <= 0) {
    error = "window size must be positive";
    return false;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state_->window = window;
  gtk_window_set_title(GTK_WINDOW(window), p.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), p.width, p.height);
  gtk_window_set_resizable(GTK_WINDOW(window), p.resizable);
  // With the default 800 by 600 the hint is set; with both minimums zero no minimum is applied.
  if (p.min_width > 0 || p.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = p.min_width;
    hints.min_height = p.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), state_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state_.get());
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_event), state_.get());
  return true;
}

bool WebKitWindow::set_icon(const std::string& path, std::string& error) {
  // Null after on_destroy, so setting an icon on a closed window fails here.
  if (!state_->window) {
    error = "window is closed";
    return false;
  }
  GError* gerror = nullptr;
  if (!gtk_window_set_icon_from_file(GTK_WINDOW(state_->window), path.c_str(), &gerror)) {
    error = gerror ? gerror->message : "cannot load icon " + path;
    if (gerror) g_error_free(gerror);
    return false;
  }
  return true;
}

// Before build_view there is no view, so the function only enters the table and a later
// install_bridge_script carries it. With a view, the script is both reinstalled for later loads
// and run once in the current page, its result ignored.
void WebKitWindow::expose(const std::string& name, ExposedFunction fn) {
  State& s = *state_;
  s.bridge.expose(name, std::move(fn));
  if (!s.view) return;
  install_bridge_script(s);  // for later page loads
  std::string source = s.bridge.script(kBridgeHandlerExpr);  // for the page on screen
  webkit_web_view_evaluate_javascript(s.view, source.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// private_mode keeps site data in memory only. Otherwise the data and cache directories are
// created first, and a failure returns before any WebKit object exists. The settings, context and
// data manager are released once the view holds them.
bool WebKitWindow::build_view(const StartParams& start, std::string& error) {
  State& s = *state_;
  WebKitWebsiteDataManager* data = nullptr;
  if (start.private_mode) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    namespace fs = std::filesystem;
    fs::path root = start.storage_dir.empty() ? default_storage_dir() : start.storage_dir;
    std::error_code ec;
    // The error_code overloads report failure instead of throwing; the cache directory is tried
    // only when the data one succeeded.
    fs::create_directories(root / "data", ec);
    if (!ec) fs::create_directories(root / "cache", ec);
    if (ec) {
      error = "cannot create storage directory " + root.string() + ": " + ec.message();
      return false;
    }
    data = webkit_website_data_manager_new("base-data-directory", (root / "data").c_str(),
                                           "base-cache-directory", (root / "cache").c_str(),
                                           nullptr);
    // Without this the cookie jar lives in memory only and sign-ins vanish on restart.
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data),
        (root / "data" / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_user_agent(settings, start.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(settings, start.debug);
  webkit_settings_set_enable_javascript(settings, TRUE);

  s.content = webkit_user_content_manager_new();
  // The detail after "::" limits this handler to messages for the handler registered just below
  // under the same name.
  g_signal_connect(s.content, "script-message-with-reply-received::vantrel",
                   G_CALLBACK(on_bridge_message), state_.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      s.content, kBridgeHandlerName, nullptr);
  if (!s.params.text_select) {
    WebKitUserStyleSheet* css = webkit_user_style_sheet_new(
        kNoTextSelectionCss, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER,
        nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(s.content, css);
    webkit_user_style_sheet_unref(css);
  }
  // This install carries what was exposed before run(); on_map_event reinstalls after the shown
  // handlers.
  install_bridge_script(s);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                        settings, "user-content-manager", s.content, nullptr));
  g_object_unref(settings);
  g_object_unref(context);
  g_object_unref(data);
  GdkRGBA colour;
  // init already rejected an unparseable colour, so the result is not checked again.
  gdk_rgba_parse(&colour, s.params.background_color.c_str());
  webkit_web_view_set_background_color(s.view, &colour);
  g_signal_connect(s.view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  return true;
}

bool WebKitWindow::run(const StartParams& start, std::string& error) {
  State& s = *state_;
  // The window check also fails a run() on a window already closed.
  if (s.ran || !s.window) {
    error = "window has already run";
    return false;
  }
  s.ran = true;
  if (!build_view(start, error)) return false;
  s.loop = g_main_loop_new(nullptr, FALSE);
  gtk_widget_show_all(s.window);
  // Returns once on_destroy quits the loop.
  g_main_loop_run(s.loop);
  g_main_loop_unref(s.loop);
  s.loop = nullptr;
  // Disconnecting by data removes the bridge handler, so no message reaches the State after run()
  // returns.
  g_signal_handlers_disconnect_by_data(s.content, state_.get());
  unref_and_clear(s.content);
  return true;
}

// The weak_ptr lives on the heap because idle data must be a plain pointer; delete_weak_state
// frees it.
void WebKitWindow::close() {
  // Always queued: invoking directly could run GTK on the caller's thread whenever the main
  // context happens to be unowned.
  g_idle_add_full(G_PRIORITY_DEFAULT, close_on_main_thread, new std::weak_ptr<State>(state_),
                  delete_weak_state);
}

}  // namespace

std::unique_ptr<Window> create_window(const WindowParams& params, std::string& error) {
  // gtk_init_check reports a missing display with false instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open a display for the window";
    return nullptr;
  }
  auto window = std::make_unique<WebKitWindow>(params);
  if (!window->init(error)) return nullptr;
  return window;
}

}  // namespace vantrel::desktop
