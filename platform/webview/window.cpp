/*
 * Builds a GTK window around one WebKit view, serves embedded page files to it, and carries
 * commands, answers and events between page and program. run_window creates one WebKitShell,
 * connects the GTK and WebKit signals to it as a raw pointer, loads the start address and blocks
 * in the main loop. A page call enters through on_message, goes to the dispatcher, and returns
 * through a Responder that hops back to the main loop before send_reply. Work that may finish late
 * shares Core, whose two pointers the destroy handler empties, so closures test them when they
 * run, not when they are queued.
 */
#include "platform/webview/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/common/log.hpp"

namespace linkrill::platform {

// The file set from which serve takes /host.js; other paths are looked up in the PageFiles given
// to run_window.
const PageFiles& webkit_host_files();

namespace {

constexpr const char* kScheme = "app";
// Must begin with kScheme followed by "://". The start address and the checks in is_own_address
// are built on this text, so changing one constant alone would make the window refuse its own
// page.
constexpr std::string_view kOrigin = "app://localhost";
// The signal name connected in run_window spells this word again after "::"; the two must stay
// equal or page messages reach no handler.
constexpr const char* kHandler = "host";

auto logger() { return log::get("linkrill::webview"); }

bool is_own_address(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.size() > kOrigin.size() && u.substr(0, kOrigin.size()) == kOrigin && u[kOrigin.size()] == '/';
}

// Runs `fn` on the GTK main loop, from any thread.
void on_main(std::function<void()> fn) {
  // The function moves to the heap because GLib carries just a pointer. The last callback deletes
  // it after the run. Called on the thread that is running the main loop, GLib runs the function
  // at once, so it may be finished before on_main returns.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Removes the source after one run; the continue value would run the function over and
        // over.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// What outlives the window: answers and events of running tasks may arrive
// after it closed, and then find `view` empty.
struct Core {
  WebKitWebView* view = nullptr;  // main thread only
  // Set and cleared together with view, and under the same main thread rule.
  GtkWindow* window = nullptr;
};

// One object plays both roles: Shell for the dispatcher and WindowControl for whoever drives the
// window. Methods of Shell hop to the main loop themselves, while those of WindowControl touch GTK
// directly and so must be called on the window's thread.
class WebKitShell final : public Shell, public WindowControl {
 public:
  WebKitShell(PageFiles page, Dispatcher dispatcher) : page_(page), dispatcher_(std::move(dispatcher)) {}

  // Queued closures copy this pointer instead of capturing the shell, and reach the widgets
  // through it.
  std::shared_ptr<Core> core = std::make_shared<Core>();
  PageFiles page_;
  Dispatcher dispatcher_;
  WindowOptions options;
  // WebKit reports a finished load again after a reload; this flag keeps on_loaded to the first
  // one.
  bool loaded_once = false;

  // The script text is built on the caller's thread, so the payload need not outlive the call. The
  // event name is dumped as JSON too, which quotes and escapes it: a drop gives
  // window.__hostEvent("drag-drop",{"paths":["/tmp/a"]});
  void emit(std::string_view event, const nlohmann::json& payload) override {
    // Linux file names may hold bytes that are not UTF-8. With this handler dump puts a
    // replacement character there, where the default would throw.
    auto h = nlohmann::json::error_handler_t::replace;
    std::string script = "window.__hostEvent(" + nlohmann::json(std::string(event)).dump(-1, ' ', false, h) + "," +
                         payload.dump(-1, ' ', false, h) + ");";
    on_main([core = core, script = std::move(script)] {
      // Tested here, on the main thread, because the window may close between queuing and running.
      // The event is then dropped silently.
      if (!core->view) return;
      // Length -1 means the text ends at its NUL; dump escapes control characters, so none appears
      // earlier. No callback is given, so an exception in the page's listener is not reported
      // back.
      webkit_web_view_evaluate_javascript(core->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void file_dialog(DialogRequest request, DialogDone done) override {
    on_main([core = core, request = std::move(request), done = std::move(done)]() mutable {
      // A closed window counts as a cancelled dialog, so the caller still gets its one answer.
      if (!core->window) return done(std::nullopt);
      GtkFileChooserAction action = request.kind == DialogKind::PickFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                    : request.kind == DialogKind::SaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
      // This reference is ours and must live until the user responds; the response handler drops
      // it. Null labels select GTK's own button texts.
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, core->window, action, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (request.kind == DialogKind::SaveFile) {
        // GTK 3 does not ask before replacing an existing file unless told to.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.file_name.empty()) gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
      }
      for (const auto& [name, patterns] : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.c_str());
        for (const auto& p : patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        // The chooser takes over the new filter's floating reference, so it is not released here.
        gtk_file_chooser_add_filter(chooser, filter);
      }
      // The signal carries a plain pointer, so the callback is boxed on the heap. The response
      // handler takes it back into a unique_ptr, which frees it after the call.
      auto* pending = new DialogDone(std::move(done));
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                         std::unique_ptr<DialogDone> cb(static_cast<DialogDone*>(p));
                         std::optional<std::string> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           // The name is null when the choice has no local path; chosen then stays
                           // empty and the caller sees the same result as a cancel.
                           if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                             chosen = f;
                             g_free(f);
                           }
                         }
                         // The path has been copied into chosen by now, so the dialog can go
                         // before the callback runs.
                         g_object_unref(d);
                         (*cb)(std::move(chosen));
                       }),
                       pending);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
  }

  // Starts the script and returns; done is called later from the main loop, except for a closed
  // window, where it is called before this returns.
  void run_script(std::string body, std::function<void(Result<std::string>)> done) override {
    if (!core->view) return done(fail(ErrorKind::Closed, "window closed"));
    auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        core->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::function<void(Result<std::string>)>> cb(
              static_cast<std::function<void(Result<std::string>)>*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          // A null value means the script threw or could not run. The error's message is copied
          // before the error is freed.
          if (!v) {
            std::string text = err ? err->message : "script failed";
            if (err) g_error_free(err);
            return (*cb)(fail(ErrorKind::Other, text));
          }
          // Undefined has no JSON form, so a body without a return statement yields the text
          // "null", just as one that returns null does.
          char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          std::string out = json ? json : "null";
          g_free(json);
          g_object_unref(v);
          (*cb)(std::move(out));
        },
        cb);
  }

  std::string current_uri() override {
    const char* u = core->view ? webkit_web_view_get_uri(core->view) : nullptr;
    return u ? u : "";
  }

  Result<void> save_screenshot(const std::string& png_path) override {
    if (!core->window) return fail(ErrorKind::Closed, "window closed");
    // The GDK window exists only once the widget is realized, so a call made too early ends in the
    // failure below.
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(core->window));
    if (!w) return fail(ErrorKind::Other, "window not shown");
    GdkPixbuf* pix = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    if (!pix) return fail(ErrorKind::Other, "cannot read the window's pixels");
    GError* err = nullptr;
    gboolean ok = gdk_pixbuf_save(pix, png_path.c_str(), "png", &err, nullptr);
    g_object_unref(pix);
    if (!ok) {
      std::string text = err ? err->message : "cannot write the screenshot";
      if (err) g_error_free(err);
      return fail(ErrorKind::Io, text);
    }
    return {};
  }

  // Only asks for the close. The pointers in core are emptied later by the destroy handler, which
  // also ends the main loop.
  void close() override {
    if (core->window) gtk_window_close(core->window);
  }

  // ---- WebKit callbacks

  void serve(WebKitURISchemeRequest* request) {
    // The address is checked first, then the file is looked up by path. /host.js is taken from the
    // host set before the page's files are consulted, so a page file of that name is not served.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Only our view, only our origin: another view or host gets nothing.
    if (webkit_uri_scheme_request_get_web_view(request) != core->view || !is_own_address(uri) || !path) {
      return refuse(request, "refused");
    }
    std::string_view p(path);
    const PageFiles& files = p == "/host.js" ? webkit_host_files() : page_;
    auto body = files.read(p);
    if (!body) return refuse(request, body.error().message());
    // GBytes takes over this heap string without copying and deletes it with its last reference.
    // The view may still read the stream after serve returns, so a local buffer would not do.
    auto* bytes = new std::string(std::move(*body));
    GBytes* gb = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer s) { delete static_cast<std::string*>(s); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
    // Dereferenced without a test because read has just found the same path in the same set.
    std::string mime(*files.mime(p));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // The response takes ownership of these headers, which is why they are not released below.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPagePolicy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds its own references by now; these three calls drop the ones made here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gb);
  }

  // Ends the request with an error. A foreign address and a missing file share the not-found code
  // and differ only in the text. WebKit copies the error, so it is freed here.
  static void refuse(WebKitURISchemeRequest* request, const std::string& why) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  }

  // Returns TRUE on each path, which tells WebKit that the reply is taken care of, now or later.
  // Messages refused or malformed are answered before the dispatcher sees them.
  gboolean on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto answer_now = [&](const Answer& a) { send_reply(jsc_value_get_context(message), reply, a); };
    // Only the page of our own scheme may call commands.
    if (!is_own_address(webkit_web_view_get_uri(core->view))) {
      answer_now(Answer::failure("refused"));
      return TRUE;
    }
    char* text = jsc_value_to_json(message, 0);
    // A message without a JSON form becomes an empty text, which the parser rejects, so it ends as
    // a malformed call.
    std::string json_text = text ? text : "";
    g_free(text);
    PageCall call;
    try {
      auto m = nlohmann::json::parse(json_text);
      if (!m.is_object() || !m.contains("command") || !m["command"].is_string()) throw std::runtime_error("no command");
      call.command = m["command"].get<std::string>();
      // Missing arguments become an empty object: {"command":"svc_status"} arrives with args {}.
      // An explicit null or an array is refused, which keeps the promise that args is an object.
      auto args = m.contains("args") ? m["args"] : nlohmann::json::object();
      if (!args.is_object()) throw std::runtime_error("arguments are not an object");
      call.args = std::make_shared<const nlohmann::json>(std::move(args));
    } catch (const std::exception& e) {
      answer_now(Answer::failure(std::string("malformed page call: ") + e.what()));
      return TRUE;
    }
    // Context and reply are borrowed for the length of this handler. The extra references keep
    // them alive until the answer is sent, perhaps much later from another thread.
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    // Shared, because copies of a Responder must count as one. A second answer through any copy is
    // ignored; otherwise the references above would be released twice.
    auto once = std::make_shared<std::once_flag>();
    call.respond = [core = core, ctx, reply, once](Answer a) {
      std::call_once(*once, [&] {
        on_main([core, ctx, reply, a = std::move(a)] {
          send_reply(ctx, reply, a);
          webkit_script_message_reply_unref(reply);
          g_object_unref(ctx);
        });
      });
    };
    // The dispatcher gets the call by mutable reference and may move its parts away, so the name
    // and the responder are copied first.
    std::string command = call.command;
    Responder respond = call.respond;
    if (!dispatcher_(*this, call)) respond(Answer::failure(unknown_command_text(command)));
    return TRUE;
  }

  // Builds the envelope the page receives as one string: body [1,2] gives
  // {"ok":true,"value":[1,2]}, and failure text "refused" gives {"error":"refused","ok":false}.
  // Failures also travel as a normal reply value, so the page must look at ok. Must run on the
  // main thread.
  static void send_reply(JSCContext* ctx, WebKitScriptMessageReply* reply, const Answer& a) {
    // A value's body is already JSON text (Answer::value): it is passed on
    // as it is, where parsing and printing a big listing again would cost
    // more than the page's whole work on it.
    std::string text = a.ok ? R"({"ok":true,"value":)" + a.body + "}"
                            : nlohmann::json{{"ok", false}, {"error", a.body}}.dump(
                                  -1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  // TRUE means the decision was made here; FALSE leaves it to WebKit's default. A navigation
  // without an address counts as foreign and is refused.
  gboolean on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_own_address(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          logger()->warn("navigation to {} refused", uri ? uri : "?");
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // Nothing is downloaded or shown that the view cannot display itself.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      default:
        return FALSE;
    }
  }

  void on_drop(GdkDragContext* context, GtkSelectionData* data, guint time) {
    nlohmann::json paths = nlohmann::json::array();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.push_back(std::string(file));
          g_free(file);
        }
      }
      g_strfreev(uris);
    }
    // Comes before emit because the next line moves paths away. The drag succeeds only if at least
    // one path was found; FALSE tells the source not to delete its data.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (!paths.empty()) emit(kDropEvent, nlohmann::json{{"paths", std::move(paths)}});
  }
};

}  // namespace

Result<void> run_window(const WindowSpec& spec, PageFiles page, Dispatcher dispatcher, WindowOptions options) {
  // gtk_init would end the process without a display; this variant lets the caller report it.
  if (!gtk_init_check(nullptr, nullptr)) return fail(ErrorKind::Unsupported, "cannot open a display for the window");

  // Deliberately never freed: a command still running after the window
  // closed may answer or emit through it until the process ends.
  auto* shell = new WebKitShell(page, std::move(dispatcher));
  shell->options = std::move(options);

  // An ephemeral context keeps cookies, caches and page storage off the disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      +[](WebKitURISchemeRequest* r, gpointer p) { static_cast<WebKitShell*>(p)->serve(r); }, shell, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The null world is the default one, where the page's own scripts run.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::host",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer p) {
                     return static_cast<WebKitShell*>(p)->on_message(v, reply);
                   }),
                   shell);

  // Context and content manager can be set only at construction, so the view is made with
  // g_object_new.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Must be set before the load below, since serve refuses requests from a view other than this
  // one.
  shell->core->view = view;

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer p) {
                     return static_cast<WebKitShell*>(p)->on_policy(d, t);
                   }),
                   shell);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  // A desktop drop becomes an event with local paths; the view itself never
  // sees it, so it never navigates to the dropped file.
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint, GtkSelectionData* d, guint, guint t,
                                  gpointer p) {
                     static_cast<WebKitShell*>(p)->on_drop(c, d, t);
                     // Keeps GTK's default handler from running after ours, so on_drop has to
                     // finish the drag itself.
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                   }),
                   shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     auto* s = static_cast<WebKitShell*>(p);
                     if (e != WEBKIT_LOAD_FINISHED || s->loaded_once) return;
                     s->loaded_once = true;
                     if (s->options.on_loaded) s->options.on_loaded(*s);
                   }),
                   shell);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell->core->window = GTK_WINDOW(window);
  // The title is drawn by the window itself, so it shows the same with or
  // without a window manager.
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), spec.title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GdkGeometry geometry{};
  geometry.min_width = spec.min_width;
  geometry.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Emptying core first makes closures that run later find no window; quitting then lets gtk_main
  // return below.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* s = static_cast<WebKitShell*>(p);
                     s->core->view = nullptr;
                     s->core->window = nullptr;
                     gtk_main_quit();
                   }),
                   shell);
  gtk_widget_show_all(window);

  // Both pointers in core are set by now, so the callback can already use the shell.
  if (shell->options.on_setup) shell->options.on_setup(*shell);
  std::string start = std::string(kOrigin) + spec.page;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_main();
  g_object_unref(content);
  g_object_unref(context);
  return {};
}

}  // namespace linkrill::platform
