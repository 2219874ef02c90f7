/*
 * Shows the program's pages in GTK windows that each hold a WebKitGTK web view. Page files are
 * served through the app's own URI scheme, page messages arrive through a script message handler
 * and go on to the shell, and messages to a page are delivered by evaluating a script in it.
 * Window calls from other threads are posted to the GLib main context, and those with a result
 * block until it is there. run() prepares the web context, attaches the host to the shell, creates
 * the configured windows and calls the setup hook before it enters the loop; windows cannot be
 * created before the context exists.
 */
#include "platform/shell/window_host.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/log.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/loopback_host.hpp"

namespace velmora::platform::shell {
namespace {

constexpr std::string_view kLog = "velmora::platform::shell";

void run_boxed(std::function<void()>* fn) { (*fn)(); }

// G_SOURCE_REMOVE makes the source run once. GLib then calls destroy_cb, which frees the function,
// so it must not be deleted here.
gboolean invoke_cb(gpointer data) {
  run_boxed(static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}
void destroy_cb(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The null context is GLib's default one. On the thread that owns it GLib calls `fn` before this
// returns; from another thread, while the loop runs, `fn` is queued. Callers therefore cannot
// count on it being deferred.
void post_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, invoke_cb, new std::function<void()>(std::move(fn)),
                             destroy_cb);
}

// Runs `fn` on the main thread and waits for its result (the main thread runs it at once).
template <class R>
R on_main_sync(std::thread::id main_id, std::function<R()> fn) {
  // The direct call keeps the main thread from waiting for work that only it can do.
  if (std::this_thread::get_id() == main_id) return fn();
  // Shared, because the waiting thread may return while set_value is still finishing on the main
  // thread.
  auto p = std::make_shared<std::promise<R>>();
  auto f = p->get_future();
  post_main([p, fn] { p->set_value(fn()); });
  // Blocks until the main loop reaches the task, so the caller must not hold a lock that work on
  // the main thread needs.
  return f.get();
}

}  // namespace

// The state behind the host. Its address is given to GTK and WebKit callbacks as user data, so it
// must stay in place for as long as they can fire.
struct WindowHost::Impl {
  Impl(WindowHost& h, WindowHostOptions o) : host(h), options(o) {}
  WindowHost& host;
  WindowHostOptions options;
  // Set again by run(), because the host may have been built on a different thread from the one
  // that runs the loop.
  std::thread::id main_thread = std::this_thread::get_id();
  std::string nonce = random_token();
  WebKitWebContext* context = nullptr;
  // The view is a child of the window, so destroying the window ends both, and neither pointer may
  // be used afterwards.
  struct Win {
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
  };
  mutable std::mutex mutex;  // guards the map; widgets are only touched on the main thread
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows;
  // What run() returns once the loop has ended; 0 unless a quit stored another code.
  int exit_code = 0;
  bool loop_running = false;

  // The lock covers only the lookup, not the use of the result. Use the pointer on the main
  // thread, where destroy_window removes entries, so that it cannot vanish in between.
  Win* find(std::string_view label) const {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
};

namespace {

// User data of one window's message signal. It has its own copy of the label, since the config it
// came from may be gone when a message arrives.
struct MessageTarget {
  WindowHost::Impl* impl;
  std::string label;
};

// Answers a request for a page file from the program's file lookup. A URI that does not parse, a
// host other than "app", a malformed escape and an unknown path all end in the not-found error at
// the bottom.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<WindowHost::Impl*>(data);
  const char* host = nullptr;
  // G_URI_FLAGS_ENCODED_PATH leaves the path encoded, so percent_decode is the only decoding step:
  // "%2520" becomes "%20" and not a space.
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr)) {
    host = g_uri_get_host(uri);
    // Host and path are copied because g_uri_unref frees the strings they point to.
    std::string host_s = host ? host : "";
    std::string raw = g_uri_get_path(uri);
    g_uri_unref(uri);
    auto path = percent_decode(raw);
    std::optional<ServedFile> file;
    if (host_s == "app" && path) {
      std::string p = (*path == "/" || path->empty()) ? "/index.html" : *path;
      if (impl->host.shell().config().files) file = impl->host.shell().config().files(p);
    }
    if (file) {
      // g_bytes_new copies the body, which matters because WebKit may read the stream after this
      // function has returned and `file` is gone.
      GBytes* bytes = g_bytes_new(file->body.data(), file->body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
      webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Cache-Control", "no-store");
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
      // The response takes ownership of the headers, so they are not released below; the response,
      // stream and bytes are.
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      return;
    }
  }
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

bool is_app_uri(const char* uri) {
  // The added "/" matters: without it, an address that merely continues the origin's text, such as
  // a longer host name, would match too.
  return uri && std::string_view(uri).starts_with(std::string(kAppOrigin) + "/");
}

// Returning FALSE leaves the decision to WebKit's default, while TRUE says that it was made here.
// Only a navigation to an app address gets the default; a request for a new window is refused even
// for an app address.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Navigation and new-window decisions are both of this type. Response decisions are not, so they
  // have to be sorted out before the cast.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
  // Anything else never replaces the page: a user's http(s) link opens in the desktop's browser.
  webkit_policy_decision_ignore(decision);
  // Only a user's gesture may start the desktop's browser; a script that navigates by itself is
  // just logged. open_link still refuses schemes other than http and https.
  if (uri && webkit_navigation_action_is_user_gesture(action)) {
    if (auto r = open_link(uri); !r) core::log::warn(kLog, "[webview] {}", r.error());
  } else {
    core::log::warn(kLog, "[webview] blocked a navigation away from the app: {}", uri ? uri : "");
  }
  return TRUE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge posts plain text, so a value of another type is dropped.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string s = text ? text : "";
  g_free(text);
  // The bridge of the main frame prefixes every message with this run's nonce; other frames
  // never receive the bridge and cannot know it.
  const std::string& nonce = target->impl->nonce;
  // The length test comes first so that s[nonce.size()] exists. With the nonce "abcd", the message
  // "abcd:{}" passes and the shell gets "{}", while "abcd" alone is dropped.
  if (s.size() <= nonce.size() || s.compare(0, nonce.size(), nonce) != 0 || s[nonce.size()] != ':') {
    core::log::warn(kLog, "[webview] dropped a message that did not come from the main frame's bridge");
    return;
  }
  // No reply function is passed, so replies return through the backend to the page of this label.
  // The view points into `s` and is valid only during the call.
  target->impl->host.shell().handle_page_message(target->label, std::string_view(s).substr(nonce.size() + 1));
}

// Closing the window counts as a request to end the program, without an exit code. If the
// run-event handler lets it pass, the shell calls quit() on this host.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<WindowHost::Impl*>(data);
  impl->host.shell().request_exit(std::nullopt);
  return TRUE;  // the exit path decides; the window is not destroyed here
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // TRUE tells WebKit that the event is handled, which suppresses its own menu.
  return TRUE;
}

// The page's load steps at debug level, to see where the time to the first paint goes.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (!core::log::enabled(core::log::Level::Debug, kLog)) return;
  // WebKit also reports "finished" after a failed load, so this step alone does not prove that the
  // page is there.
  const char* step = event == WEBKIT_LOAD_STARTED     ? "started"
                     : event == WEBKIT_LOAD_REDIRECTED ? "redirected"
                     : event == WEBKIT_LOAD_COMMITTED  ? "committed"
                                                       : "finished";
  core::log::debug(kLog, "[webview] page load {}", step);
}

}  // namespace

// Checks for a display and initialises GTK in the same step, so it must come before other GTK
// calls; run() relies on that. The result is worked out once, so later changes to the environment
// have no effect. A variable that is set but empty counts as missing.
bool display_available() {
  static const bool ok = [] {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!w || !*w)) return false;
    // gtk_init_check reports failure, where gtk_init would end the process.
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return ok;
}

bool disable_menu_key_activation(void* gtk_window) {
  if (!gtk_window || !GTK_IS_WINDOW(gtk_window)) return false;
  // GTK keeps these settings per screen, so the change reaches the program's other windows on that
  // screen as well.
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(gtk_window));
  if (!settings) return false;
  g_object_set(settings, "gtk-menu-bar-accel", "", nullptr);
  return true;
}

// Turns off caret browsing, the back and forward gestures and the context menu for one view. Each
// call connects the menu handler again, so one call per view is enough.
core::Result<void> disable_browser_accelerators(void* webkit_web_view) {
  if (!webkit_web_view || !WEBKIT_IS_WEB_VIEW(webkit_web_view)) return core::err("not a WebKitGTK web view");
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!settings) return core::err("the web view has no settings");
  webkit_settings_set_enable_caret_browsing(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  return {};
}

WindowHost::WindowHost(Shell& shell, WindowHostOptions options)
    : shell_(shell), impl_(std::make_unique<Impl>(*this, options)) {}

WindowHost::~WindowHost() {
  // Detached first, so that the shell no longer finds this host while its windows go away.
  shell_.attach_backend(nullptr);
  for (auto& [label, w] : impl_->windows) {
    if (w->window) gtk_widget_destroy(w->window);
  }
  // Released after the windows, whose views were created with this context.
  if (impl_->context) g_object_unref(impl_->context);
}

int WindowHost::run() {
  impl_->main_thread = std::this_thread::get_id();
  if (!display_available()) {
    core::log::error(kLog, "[webview] no display to open the window on");
    // Returns before the host is attached, so neither the setup hook nor the Exit event runs in
    // this case.
    return 1;
  }
  WebKitWebsiteDataManager* data = nullptr;
  // Without a data folder, the context is created with WebKit's default storage.
  if (auto dir = shell_.webview_data_dir()) {
    std::string base = dir->string();
    std::string cache = (*dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  }
  impl_->context = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  // The context holds its own reference to the data manager.
  if (data) g_object_unref(data);
  // Must come before create_window, which starts loading a page of this scheme at once.
  webkit_web_context_register_uri_scheme(impl_->context, kAppScheme, serve_scheme, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  // Lets WebKit treat the scheme as a secure origin, as it does https, and accept it for
  // cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  // Attached before the windows and the setup hook, so that calls made through the shell from then
  // on reach this host.
  shell_.attach_backend(this);
  for (const auto& w : shell_.config().windows) {
    // A window that fails is logged and skipped; the others are still created and the loop still
    // starts.
    if (auto r = create_window(w); !r) core::log::warn(kLog, "could not create window {}: {}", w.label, r.error());
  }
  shell_.run_setup_hook();
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  // Delivered while the host is still attached; only the destructor detaches it.
  shell_.deliver_exit_event();
  return impl_->exit_code;
}

bool WindowHost::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

// Builds a window completely on the main thread and only then enters it in the map. The bridge
// script and the message handler are installed before the load begins, so the page's first script
// already finds them.
core::Result<void> WindowHost::create_window(const WindowConfig& config) {
  return on_main_sync<core::Result<void>>(impl_->main_thread, [this, config]() -> core::Result<void> {
    // The check and the later emplace run in one main-thread task, so two callers cannot both
    // claim a label.
    if (impl_->find(config.label)) return core::err(fmt::format("a window with the label {} already exists", config.label));
    if (!impl_->context) return core::err("the window host is not running");
    auto win = std::make_unique<Impl::Win>();
    win->config = config;
    win->content = webkit_user_content_manager_new();
    std::string script = bridge_script(BridgeTransport::WebKitMessageHandler);
    // The WebKit transport calls window.webkit.messageHandlers.velmora.postMessage(text); bind it
    // to a closure that adds the nonce before the page's own scripts can see or replace it.
    std::string bridge = script;
    // Must match the text in the bridge script exactly. Without a match no nonce is added, and
    // on_script_message then drops what the page sends.
    const std::string needle = "window.webkit.messageHandlers.velmora.postMessage(t);";
    auto at = bridge.find(needle);
    if (at != std::string::npos) {
      // dump() gives a quoted and escaped string literal, so the call becomes
      // __velmoraPost("<nonce>" + ':' + t).
      bridge.replace(at, needle.size(), "__velmoraPost(" + nlohmann::json(impl_->nonce).dump() + " + ':' + t);");
      bridge = "var __velmoraPost = (function(h){ return function(t){ h.postMessage(t); }; })(window.webkit.messageHandlers.velmora);\n" + bridge;
      // The enclosing function keeps __velmoraPost from becoming a global of the page.
      bridge = "(function(){\n" + bridge + "\n})();";
    }
    WebKitUserScript* user_script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(win->content, user_script);
    webkit_user_script_unref(user_script);
    auto* target = new MessageTarget{impl_.get(), config.label};
    // The lambda frees the target when the signal handler is released, so the target lasts as long
    // as messages can arrive.
    g_signal_connect_data(win->content, "script-message-received::velmora", G_CALLBACK(on_script_message), target,
                          [](gpointer d, GClosure*) { delete static_cast<MessageTarget*>(d); }, GConnectFlags(0));
    // Registered after the signal is connected, so that no message comes in without a listener.
    // The name "velmora" has to be the same here, in the signal detail and in the script.
    webkit_user_content_manager_register_script_message_handler(win->content, "velmora");

    // Created through g_object_new because both properties can be set only at construction, and
    // WebKit's short constructors take just one of them.
    win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                             "user-content-manager", win->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(win->view);
    webkit_settings_set_enable_developer_extras(settings, impl_->options.devtools);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Splits 0xRRGGBBAA into channels from 0 to 1: 0x336699ff gives 0.2, 0.4, 0.6 and an alpha of
    // 1.
    GdkRGBA bg{((config.background_rgba >> 24) & 0xff) / 255.0, ((config.background_rgba >> 16) & 0xff) / 255.0,
               ((config.background_rgba >> 8) & 0xff) / 255.0, (config.background_rgba & 0xff) / 255.0};
    webkit_web_view_set_background_color(win->view, &bg);
    g_signal_connect(win->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(win->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

    win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(win->window);
    gtk_window_set_title(gw, config.title.c_str());
    gtk_window_set_default_size(gw, config.width, config.height);
    gtk_window_set_decorated(gw, config.decorations);
    gtk_window_set_resizable(gw, config.resizable);
    gtk_window_set_accept_focus(gw, config.focus);
    // One bound is enough to set the hint; the other then stays 0.
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // Gives the window the view's colour, so the area already has it before the page is painted.
    gtk_widget_override_background_color(win->window, GTK_STATE_FLAG_NORMAL, &bg);
    const auto& icon = impl_->host.shell().config().default_icon_rgba;
    // 32 x 32 pixels of 4 bytes make 4096 bytes. Any other size, an empty icon included, leaves
    // the window without this icon.
    if (icon.size() == 32 * 32 * 4) {
      GBytes* pixels = g_bytes_new(icon.data(), icon.size());
      GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
      gtk_window_set_icon(gw, pix);
      g_object_unref(pix);
      g_bytes_unref(pixels);
    }
    // The window takes over the view's floating reference and owns the view from here on.
    gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(win->view));
    g_signal_connect(win->window, "delete-event", G_CALLBACK(on_delete), impl_.get());
    gtk_widget_show(GTK_WIDGET(win->view));
    std::string url = std::string(kAppOrigin) + "/" + config.page;
    // The load starts for a hidden window too; `visible` only decides about the show at the end.
    webkit_web_view_load_uri(win->view, url.c_str());
    // Kept aside because `win` is moved into the map before the window is shown.
    GtkWidget* window = win->window;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->windows.emplace(config.label, std::move(win));
    }
    if (config.visible) gtk_widget_show(window);
    return {};
  });
}

// Runs the block on the main thread and returns its result from the enclosing method. [=, this]
// copies the locals that the block uses. The macro is variadic because commas in the block would
// otherwise split it into several arguments.
#define VELMORA_ON_MAIN(R, ...) return on_main_sync<R>(impl_->main_thread, [=, this]() -> R __VA_ARGS__)

core::Result<void> WindowHost::show_window(std::string_view label) {
  std::string l(label);
  VELMORA_ON_MAIN(core::Result<void>, {
    auto* w = impl_->find(l);
    if (!w) return core::err(fmt::format("no window {}", l));
    gtk_widget_show(w->window);
    return {};
  });
}
// gtk_window_present also shows a hidden window and restores a minimised one.
core::Result<void> WindowHost::focus_window(std::string_view label) {
  std::string l(label);
  VELMORA_ON_MAIN(core::Result<void>, {
    auto* w = impl_->find(l);
    if (!w) return core::err(fmt::format("no window {}", l));
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  });
}
// The entry leaves the map under the lock, but the widget is destroyed after the lock is released,
// because signal handlers run by the destruction could call find(), which takes the same mutex.
// gtk_widget_destroy sends no delete-event, so this does not request an exit.
core::Result<void> WindowHost::destroy_window(std::string_view label) {
  std::string l(label);
  VELMORA_ON_MAIN(core::Result<void>, {
    std::unique_ptr<Impl::Win> w;
    {
      std::lock_guard lock(impl_->mutex);
      auto it = impl_->windows.find(l);
      if (it == impl_->windows.end()) return core::err(fmt::format("no window {}", l));
      w = std::move(it->second);
      impl_->windows.erase(it);
    }
    gtk_widget_destroy(w->window);
    return {};
  });
}
core::Result<bool> WindowHost::window_visible(std::string_view label) const {
  std::string l(label);
  return on_main_sync<core::Result<bool>>(impl_->main_thread, [this, l]() -> core::Result<bool> {
    auto* w = impl_->find(l);
    if (!w) return core::err(fmt::format("no window {}", l));
    // This is the widget's show or hide state; a minimised or covered window still counts as
    // visible.
    return gtk_widget_get_visible(w->window) == TRUE;
  });
}
core::Result<bool> WindowHost::window_minimised(std::string_view label) const {
  std::string l(label);
  return on_main_sync<core::Result<bool>>(impl_->main_thread, [this, l]() -> core::Result<bool> {
    auto* w = impl_->find(l);
    if (!w) return core::err(fmt::format("no window {}", l));
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // A window that was never shown has no GdkWindow yet and counts as minimised.
    if (!gdk) return true;
    return (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
  });
}
// Hands the move to the window manager, as if the left button (1) had been pressed at the
// pointer's current position. The page's call brings no GTK event along, hence the position query
// and GDK_CURRENT_TIME.
core::Result<void> WindowHost::start_dragging(std::string_view label) {
  std::string l(label);
  VELMORA_ON_MAIN(core::Result<void>, {
    auto* w = impl_->find(l);
    if (!w) return core::err(fmt::format("no window {}", l));
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return core::err("no pointer to drag with");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}
core::Result<std::pair<int, int>> WindowHost::inner_size(std::string_view label) const {
  std::string l(label);
  return on_main_sync<core::Result<std::pair<int, int>>>(impl_->main_thread, [this, l]() -> core::Result<std::pair<int, int>> {
    auto* w = impl_->find(l);
    if (!w) return core::err(fmt::format("no window {}", l));
    int width = 0, height = 0;
    // GTK reports logical pixels here, without the window manager's frame.
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    return std::pair{width, height};
  });
}
// Raises each side to the configured minimum: with a min_width of 400, a request for 300 gives
// 400. A minimum of 0 leaves positive sizes as they are.
core::Result<void> WindowHost::set_size(std::string_view label, int width, int height) {
  std::string l(label);
  VELMORA_ON_MAIN(core::Result<void>, {
    auto* w = impl_->find(l);
    if (!w) return core::err(fmt::format("no window {}", l));
    gtk_window_resize(GTK_WINDOW(w->window), std::max(width, w->config.min_width), std::max(height, w->config.min_height));
    return {};
  });
}
core::Result<double> WindowHost::scale_factor(std::string_view label) const {
  std::string l(label);
  return on_main_sync<core::Result<double>>(impl_->main_thread, [this, l]() -> core::Result<double> {
    auto* w = impl_->find(l);
    if (!w) return core::err(fmt::format("no window {}", l));
    // GTK 3 has whole-number scale factors only, so the result is 1.0 or 2.0, for example, but not
    // 1.5.
    return static_cast<double>(gtk_widget_get_scale_factor(w->window));
  });
}
#undef VELMORA_ON_MAIN

void WindowHost::post_to_page(std::string_view label, std::string message) {
  std::string l(label);
  // The window is looked up when the task runs, so a message for a window destroyed in the
  // meantime is dropped.
  post_main([this, l, m = std::move(message)] {
    auto* w = impl_->find(l);
    if (!w) return;
    // dump() turns the message into a string literal, so {"a":1} reaches the page as text and is
    // not run as code. The && skips a page in which the receiver is not defined yet.
    std::string script = "window.__velmoraReceive&&window.__velmoraReceive(" + nlohmann::json(m).dump() + ")";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void WindowHost::post_to_all_pages(std::string message) {
  // The labels are copied first because post_to_page may run at once on the main thread and lock
  // the same mutex in find().
  std::vector<std::string> labels;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [l, w] : impl_->windows) labels.push_back(l);
  }
  for (auto& l : labels) post_to_page(l, message);
}

void WindowHost::run_on_main(std::function<void()> task) { post_main(std::move(task)); }

void WindowHost::quit(int code) {
  post_main([this, code] {
    // Stored before the loop is told to stop, since run() returns it afterwards. gtk_main_quit is
    // valid only inside gtk_main, hence the check.
    impl_->exit_code = code;
    if (impl_->loop_running) gtk_main_quit();
  });
}

// The caller borrows the pointer: it is good only until the window is destroyed. The same holds
// for native_webview.
void* WindowHost::native_window(std::string_view label) const {
  auto* w = impl_->find(label);
  return w ? w->window : nullptr;
}
void* WindowHost::native_webview(std::string_view label) const {
  auto* w = impl_->find(label);
  return w ? w->view : nullptr;
}

}  // namespace velmora::platform::shell
