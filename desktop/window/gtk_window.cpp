// The desktop window on Linux: a GtkWindow holding a WebKitWebView (the 4.1 API), opened on the
// local service's loopback origin with the launch cookie in its cookie store. Only that origin
// loads in the view and sees the script bridge; http and https addresses elsewhere open in the
// system browser, other addresses are dropped. Bridge calls run on worker threads and settle the
// page's Promise on the GTK main thread, while the view is still on the origin that asked.
// Dialogs and closing always run on the main thread.
#include "desktop/launcher/window_platform.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace torvik::desktop {
namespace {

constexpr const char* kMessageChannel = "torvikBridge";

// "scheme://host[:port]" of an address, lower-case, IPv6 hosts bracketed; "" when unparsable.
std::string origin_of(const char* uri) {
  if (!uri) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    std::string h = host;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    gchar* lower_scheme = g_ascii_strdown(scheme, -1);
    gchar* lower_host = g_ascii_strdown(h.c_str(), -1);
    origin = std::string(lower_scheme) + "://" + lower_host;
    g_free(lower_scheme);
    g_free(lower_host);
    if (const int port = g_uri_get_port(parsed); port > 0) origin += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

// The page's side of the bridge: window.torvikDesktop with one Promise-returning method per
// bridge method, settled by __settle from the shell.
std::string bridge_script(const std::vector<std::string>& methods, const std::string& origin) {
  std::string list;
  for (const auto& m : methods) list += (list.empty() ? "\"" : ",\"") + m + "\"";
  // Each call gets a number, starting at 1, and waits in pending until __settle names that number;
  // the entry is removed then, so a second answer is ignored. Arguments travel as one JSON text.
  // The test at the top keeps the script from setting up twice or on another origin, and the
  // frozen api keeps the page from replacing its methods.
  return "(() => {\n"
         "  if (window.torvikDesktop || location.origin !== \"" + origin + "\") return;\n"
         "  const channel = window.webkit.messageHandlers." + std::string(kMessageChannel) + ";\n"
         "  const pending = new Map();\n"
         "  let next = 1;\n"
         "  const api = {};\n"
         "  for (const method of [" + list + "]) {\n"
         "    api[method] = (...args) => new Promise((resolve, reject) => {\n"
         "      const id = next++;\n"
         "      pending.set(id, {resolve, reject});\n"
         "      channel.postMessage({id, method, args: JSON.stringify(args)});\n"
         "    });\n"
         "  }\n"
         "  Object.defineProperty(api, '__settle', {value: (id, ok, value) => {\n"
         "    const p = pending.get(id);\n"
         "    if (!p) return;\n"
         "    pending.delete(id);\n"
         "    if (ok) p.resolve(value); else p.reject(new Error(value));\n"
         "  }});\n"
         "  Object.defineProperty(window, 'torvikDesktop', {value: Object.freeze(api)});\n"
         "  window.dispatchEvent(new Event('torvikdesktopready'));\n"
         "})();\n";
}

// State shared by the window's callbacks, which run on the main thread; worker threads carry the
// pointer just to hand it back there. prepare fills in the widgets, run adds the host and the
// signal handlers.
struct Window {
  WindowSpec spec;
  WindowHost* host = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebsiteDataManager* data = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Set once, by on_destroy. The widgets are gone after that, so late replies and dialogs test it
  // before touching window or view.
  bool closed = false;
  bool loaded_once = false;
  bool painted = false;
  gulong paint_handler = 0;
};

// One process has one window, kept until the process ends: replies and dialogs queued on the
// main loop may arrive after it has closed and must find it.
Window* g_window = nullptr;

// May be called from any thread. f is moved to the heap and runs once when the main loop is idle;
// unique_ptr then frees it, even if it throws. Nothing queued runs while the loop is not turning.
template <typename F>
void on_main_thread(F f) {
  auto* task = new F(std::move(f));
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<F> t(static_cast<F*>(data));
        (*t)();
        return G_SOURCE_REMOVE;
      },
      task);
}

// Runs `f` on the main thread and waits for its answer (directly when already there).
template <typename R, typename F>
R wait_on_main_thread(F f) {
  // Queuing and then waiting on the loop's own thread would block the very loop that has to run
  // the task, so f is called directly there.
  if (g_main_context_is_owner(g_main_context_default())) return f();
  auto done = std::make_shared<std::promise<R>>();
  auto answer = done->get_future();
  on_main_thread([done, f = std::move(f)]() mutable {
    try {
      done->set_value(f());
    } catch (...) {
      // The exception is handed over and thrown again by answer.get() in the waiting thread,
      // instead of leaving through the main loop.
      done->set_exception(std::current_exception());
    }
  });
  return answer.get();
}

void close_window(Window* w) {
  if (!w->closed && w->window) gtk_widget_destroy(w->window);
}

bool open_in_browser(const std::string& url) {
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) {
    if (g_window && g_window->host && g_window->host->report) g_window->host->report("could not open " + url + ": " + error->message);
    g_error_free(error);
  }
  return ok;
}

// The pattern of a file type text such as "MQL5 source (*.mq5)".
std::string pattern_of(const std::string& type) {
  // The last pair of brackets counts. In "MQL5 source (*.mq5)" they stand at 12 and 18, so 18 - 12
  // - 1 = 5 characters from 13 on are taken: "*.mq5". Text without such a pair gives "*", which
  // matches every name.
  const auto open = type.rfind('(');
  const auto close = type.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "*";
  return type.substr(open + 1, close - open - 1);
}

// The save dialog's stand-in (kSaveDialogStandIn names its folder): each dialog appends
// "<file name>\t<file types, '|' between>" to asked.txt there and answers with the next line
// "<file name>\t<path>" of answers.txt for that name: the path, or a cancel when the path is
// empty or no line is left. Only the program's environment names it, never a page.
std::optional<std::string> stand_in_save_path(const std::filesystem::path& folder, const std::string& file_name,
                                              const std::vector<std::string>& file_types) {
  const auto lines_of = [](const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const std::string key = file_name + "\t";
  // Counted before this request is appended, so it is the number of earlier dialogs for this name,
  // and that many answers are skipped. For the second dialog of "a.txt" it is 1: the first
  // matching answer finds seen at 0 and is passed over, the second finds it at 1 and is used.
  std::size_t asked_before = 0;
  for (const auto& line : lines_of(folder / "asked.txt")) asked_before += line.rfind(key, 0) == 0 ? 1 : 0;
  std::string types;
  for (const auto& type : file_types) types += (types.empty() ? "" : "|") + type;
  std::ofstream(folder / "asked.txt", std::ios::app) << key << types << "\n";
  std::size_t seen = 0;
  for (const auto& line : lines_of(folder / "answers.txt")) {
    if (line.rfind(key, 0) != 0 || seen++ < asked_before) continue;
    const std::string path = line.substr(key.size());
    if (path.empty()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

std::optional<std::string> choose_save_path(Window* w, const std::string& file_name,
                                            const std::vector<std::string>& file_types) {
  if (w->closed) return std::nullopt;
  if (const char* folder = g_getenv(kSaveDialogStandIn); folder && *folder) {
    return stand_in_save_path(folder, file_name, file_types);
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Save", GTK_WINDOW(w->window),
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  // on_decide_destination relies on this question when it lets a download overwrite a file without
  // asking again.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), file_name.c_str());
  for (const auto& type : file_types) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, type.c_str());
    gtk_file_filter_add_pattern(filter, pattern_of(type).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  std::optional<std::string> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      chosen = path;
      g_free(path);
    }
  }
  g_object_unref(chooser);
  return chosen;
}

// ---- The bridge ---------------------------------------------------------------------------

void settle(Window* w, long id, const std::string& origin, const BridgeAnswer& answer) {
  // A page that has moved on (or a window that has closed) gets nothing.
  if (w->closed || origin_of(webkit_web_view_get_uri(w->view)) != origin) return;
  // answer.json is placed in the script as it stands, so it must be valid JSON: a string needs its
  // quotes. The leading test covers a page where the bridge was not set up.
  const std::string script = "window.torvikDesktop && window.torvikDesktop.__settle(" + std::to_string(id) + ", " +
                             (answer.ok ? "true" : "false") + ", " + answer.json + ");";
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

std::string text_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// The message is read here on the main thread, then the call gets a thread of its own, so a slow
// method does not freeze the window. The answer comes back through on_main_thread to settle. Calls
// may overlap and finish out of order; the id pairs each answer with its Promise.
void on_bridge_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (w->closed || !jsc_value_is_object(message)) return;
  JSCValue* id_value = jsc_value_object_get_property(message, "id");
  // 0 stands for a missing or non-numeric id. The page counts from 1, so an answer to 0 finds no
  // pending call.
  const long id = id_value && jsc_value_is_number(id_value) ? static_cast<long>(jsc_value_to_double(id_value)) : 0;
  if (id_value) g_object_unref(id_value);
  const std::string method = text_property(message, "method");
  const std::string arguments = text_property(message, "args");
  // Taken from the view and not from the message, so a page's script cannot name another origin.
  // settle compares it with the view's address again before it answers.
  const std::string origin = origin_of(webkit_web_view_get_uri(w->view));
  std::thread([w, id, method, arguments, origin, call = w->host->call] {
    BridgeAnswer answer;
    try {
      answer = call(method, arguments, origin);
    } catch (const std::exception& e) {
      // The page gets a fixed text, already quoted because settle puts it into a script. An
      // exception leaving the thread would end the process.
      answer = {false, "\"The desktop bridge failed\""};
    }
    on_main_thread([w, id, origin, answer] { settle(w, id, origin, answer); });
  }).detach();
}

// ---- Navigation, new windows, downloads ----------------------------------------------------

void leave_the_window(Window* w, const char* uri) {
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
  const std::string s = scheme ? scheme : "";
  if (s == "http" || s == "https") open_in_browser(uri);
  (void)w;
}

// TRUE says the decision was taken here, FALSE leaves it to WebKit, which goes on loading.
// Responses are handled first, because the decision object then has another type and holds no
// navigation action.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    bool attachment = false;
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
      char* disposition = nullptr;
      if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
        attachment = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
        g_free(disposition);
      }
    }
    // A reply marked as an attachment, or of a type the view cannot show, becomes a download and
    // continues in on_download_started.
    if (attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  // A blob address belongs to the origin inside it (a file the page made, to download); the
  // empty documents of frames take their parent's origin.
  const std::string origin = origin_of(target.rfind("blob:", 0) == 0 ? target.c_str() + 5 : uri);
  if (target == "about:blank" || target == "about:srcdoc") return FALSE;
  if (origin == w->spec.origin) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No second window: the address opens in this one.
      webkit_web_view_load_uri(view, uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  leave_the_window(w, uri);
  return TRUE;
}

// Returns TRUE on each path, so WebKit does not choose a place itself. A cancelled dialog, or a
// path that cannot be written as a URI, cancels the download. No file types are passed, so the
// dialog has no filters.
gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const auto chosen = choose_save_path(w, suggested ? suggested : "download", {});
  if (!chosen) {
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(chosen->c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, TRUE);  // the dialog asked already
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

// ---- Loading, painting, closing --------------------------------------------------------------

long since_start_ms(const Window* w) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - w->spec.started).count());
}

void on_after_paint(GdkFrameClock* clock, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->painted) return;
  w->painted = true;
  g_signal_handler_disconnect(clock, w->paint_handler);
  if (w->host->report) w->host->report("first page paint " + std::to_string(since_start_ms(w)) + " ms after start");
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The signal comes several times per load and again for later navigations; the first finished
  // load is the one measured.
  if (event != WEBKIT_LOAD_FINISHED || w->loaded_once) return;
  w->loaded_once = true;
  if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
    GdkFrameClock* clock = gdk_window_get_frame_clock(gdk);
    w->paint_handler = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), w);
    // Asks for a new frame even if nothing has changed, so that after-paint follows.
    gtk_widget_queue_draw(w->window);
  }
}

void on_cookie_added(GObject* source, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GError* error = nullptr;
  webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error) {
    // Without its cookie the page cannot reach the service: it would show nothing but refusals.
    if (w->host->report) w->host->report(std::string("the window's launch cookie was not stored: ") + error->message);
    g_error_free(error);
  }
  // The page is loaded from here and not from run, so that its first request can already carry the
  // cookie. A window closed while the cookie was being stored loads nothing.
  if (!w->closed) webkit_web_view_load_uri(w->view, w->spec.url.c_str());
}

// The user's close, a stop signal and the close control all end here. closed is set before the
// host is told, so whatever the host does in return finds the window closed. A standard exception
// from the host is reported and the loop still quits, which lets run return.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->closed) return;
  w->closed = true;
  try {
    if (w->host->closed) w->host->closed();
  } catch (const std::exception& e) {
    if (w->host->report) w->host->report(std::string("stopping the engine failed: ") + e.what());
  }
  gtk_main_quit();
}

// g_unix_signal_add calls this from the main loop and not inside the signal handler, so it may
// destroy widgets. G_SOURCE_CONTINUE keeps the source, so a repeated signal comes here too and
// finds nothing left to close.
gboolean on_stop_signal(gpointer data) {
  close_window(static_cast<Window*>(data));
  return G_SOURCE_CONTINUE;
}

// ---- The module's three operations ---------------------------------------------------------

bool open_display() {
  static bool opened = gtk_init_check(nullptr, nullptr);
  return opened;
}

// Everything of the window that needs no port: made while the service loads, so the window
// opens as soon as the service answers.
Window* prepare(const WindowSpec& spec) {
  // run calls this again, so a window made ahead of time by prepare_window is reused; without that
  // earlier call it is made now.
  if (g_window) return g_window;
  if (!open_display()) throw std::runtime_error("No display is open for the window");
  auto* w = new Window{.spec = spec};
  g_window = w;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GdkGeometry limits{};
  limits.min_width = spec.min_width;
  limits.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  std::error_code ec;
  if (std::filesystem::is_regular_file(spec.icon, ec)) {
    gtk_window_set_icon_from_file(GTK_WINDOW(window), spec.icon.c_str(), nullptr);  // the default icon otherwise
  }
  GdkRGBA background{};
  if (!gdk_rgba_parse(&background, spec.background.c_str())) background = GdkRGBA{0, 0, 0, 1};
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + spec.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  const std::string data_dir = (spec.storage / "data").string();
  const std::string cache_dir = (spec.storage / "cache").string();
  w->data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                            cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(w->data);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), w);
  webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(w->data),
                                          WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
  w->content = webkit_user_content_manager_new();
  // Both are construct-only properties, so they have to be given here and cannot be set on an
  // existing view. The context brings the storage, cookies and downloads, the content manager the
  // bridge.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            w->content, nullptr));
  w->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_web_view_set_background_color(view, &background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return w;
}

void prepare_window(const WindowSpec& spec) { prepare(spec); }

void run(const WindowSpec& spec, WindowHost& host) {
  Window* w = prepare(spec);
  // Replaces the spec given to prepare, which may date from before the port was known.
  w->spec = spec;
  w->host = &host;
  GtkWidget* window = w->window;
  WebKitWebView* view = w->view;
  WebKitUserContentManager* content = w->content;
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(w->data);

  // Script patterns name no port: the host is matched here, the port by the script's own check
  // and by the dispatcher.
  const std::string allowed = spec.origin.substr(0, spec.origin.rfind(':')) + "/*";
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  const std::string script = bridge_script(spec.bridge_methods, spec.origin);
  // Injected at document start, so the bridge is there before the page's own scripts run, and in
  // the top frame only, so embedded frames do not get it.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the channel is registered, so that no message arrives without a handler.
  g_signal_connect(content, (std::string("script-message-received::") + kMessageChannel).c_str(),
                   G_CALLBACK(on_bridge_message), w);
  webkit_user_content_manager_register_script_message_handler(content, kMessageChannel);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);
  // Installed before stop_requested is asked, so a stop is met either by that question or by these
  // handlers.
  g_unix_signal_add(SIGTERM, on_stop_signal, w);
  g_unix_signal_add(SIGINT, on_stop_signal, w);
  // A stop that came while the launcher still held the signals: the window closes unopened.
  const bool stop_first = host.stop_requested && host.stop_requested();

  if (host.ready) {
    // These functions may be kept for good, since the Window they hold is not freed. save_dialog
    // and open_browser block a calling worker thread until the main loop has answered; close just
    // queues its task and returns.
    host.ready(WindowControls{
        .save_dialog =
            [w](const std::string& name, const std::vector<std::string>& types) {
              return wait_on_main_thread<std::optional<std::string>>([w, name, types] { return choose_save_path(w, name, types); });
            },
        .close = [w] { on_main_thread([w] { close_window(w); }); },
        .open_browser =
            [](const std::string& url) { return wait_on_main_thread<bool>([url] { return open_in_browser(url); }); },
    });
  }

  if (stop_first) {
    if (host.report) host.report("a stop signal came before the window opened: closing it");
    // Queued and not called directly: on_destroy ends with gtk_main_quit, which needs a running
    // gtk_main. The task runs once the loop below has started.
    on_main_thread([w] { close_window(w); });
  } else {
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    if (host.report) host.report("window open " + std::to_string(since_start_ms(w)) + " ms after start");

    // The age of -1 makes it a session cookie. HTTP-only hides it from the page's scripts, and the
    // strict same-site policy keeps it off requests that other sites start.
    SoupCookie* cookie = soup_cookie_new(spec.cookie_name.c_str(), spec.launch_cookie.c_str(), "127.0.0.1", "/", -1);
    soup_cookie_set_http_only(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
    webkit_cookie_manager_add_cookie(cookies, cookie, nullptr, on_cookie_added, w);
    soup_cookie_free(cookie);
  }
  // Returns after on_destroy has called gtk_main_quit. The host must live until then, because the
  // callbacks use it through w.
  gtk_main();
}

void show_error(const std::string& title, const std::string& text) {
  if (!open_display()) return;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  // The events still waiting are worked off afterwards, so the box disappears from the screen even
  // if no main loop follows.
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
}

const WindowModule kModule{kWindowModuleAbi, &open_display, &prepare_window, &run, &show_error};

}  // namespace
}  // namespace torvik::desktop

// C linkage gives a plain symbol name and default visibility exports it even in a build that hides
// symbols, so it can be looked up by name. The table it points to is static, so the caller does
// not free it.
extern "C" __attribute__((visibility("default"))) const torvik::desktop::WindowModule* torvik_window_module() {
  return &torvik::desktop::kModule;
}
