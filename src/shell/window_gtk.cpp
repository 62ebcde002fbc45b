// The window on GTK 3 and WebKitGTK 4.1: the module libzorq_window.so, built only when they
// are found and loaded only when a window is opened. It uses nothing of the program but the
// interfaces in shell/window.h and ipc/events.h.
#include "shell/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>

namespace zorq::shell {
namespace {

// One answer the page waits for; given once, by the dialog or by the window closing.
struct Pending {
  std::promise<Json> promise;
  std::atomic<bool> done{false};
  // The first caller wins. A dialog's response and close_pending() can both come here, and a
  // second set_value() on the same promise would throw.
  void resolve(Json v) {
    if (!done.exchange(true)) promise.set_value(std::move(v));
  }
};

using Resolve = std::function<void(Json)>;

// "*.[jJ][pP][gG]": GTK's patterns see letter case.
std::string any_case_pattern(const std::string& extension) {
  std::string p = "*.";
  for (char c : extension) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      p += c;
      continue;
    }
    // ASCII letters differ in bit 0x20 only: 'j' is 0x6A, and clearing the bit gives 0x4A, 'J', so
    // the pattern gets "[jJ]". Other characters were added unchanged above: "mp4" becomes
    // "*.[mM][pP]4".
    const char lo = char(c | 0x20), up = char(c & ~0x20);
    p += '[';
    p += lo;
    p += up;
    p += ']';
  }
  return p;
}

// Changes A to Z only, so the bytes of UTF-8 characters stay whole and the locale has no say.
std::string lower_ascii(std::string s) {
  for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return s;
}

// Signal handlers and the work given to on_ui() run in the GTK main loop, while the dialog and
// title calls come from command threads and block in on_ui() until an answer is there. pending_
// and closed_ are shared between those threads under pending_mutex_; the drop fields are used by
// the signal handlers alone and need no lock.
class GtkNativeWindow final : public NativeWindow {
 public:
  GtkNativeWindow(const WindowOptions& options, ipc::EventSink& events)
      : origin_(options.origin), on_refused_(options.on_refused), events_(events) {
    const std::string data = (options.website_data / "data").string();
    const std::string cache = (options.website_data / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager, and the view below holds one to the
    // context, so the local ones are given up.
    g_object_unref(manager);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "ZORQ Studio");
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    // The minimum is set on the view, the window's only child; the window cannot shrink below what
    // its child asks for.
    gtk_widget_set_size_request(GTK_WIDGET(view_), options.min_width, options.min_height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // Clearing window_ keeps later title calls, parent() and the destructor away from the
    // destroyed widget. gtk_main_quit() may only be called while a main loop runs, hence the level
    // check.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkNativeWindow*>(self)->window_ = nullptr;
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }), this);
    g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
    // Connected before the load below, so the very first navigation passes through the same check
    // as later ones.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

    // GLib calls these handlers from the main loop and not inside the signal itself, so they may
    // use ordinary functions.
    g_unix_signal_add(SIGTERM, on_quit_signal, this);
    g_unix_signal_add(SIGINT, on_quit_signal, this);

    webkit_web_view_load_uri(view_, options.url.c_str());
    gtk_widget_show_all(window_);
  }

  ~GtkNativeWindow() override {
    // Does no harm after run() has done the same: an answer already given is not given twice.
    close_pending();
    if (window_) gtk_widget_destroy(window_);
  }

  void run() override {
    // A quit() that came before the loop found no loop to end; the flag makes run() return without
    // starting one.
    if (!quit_requested_) gtk_main();
    // However the loop ended, no dialog can answer from here on, so the command threads still
    // waiting are let go.
    close_pending();
  }

  void quit() override {
    quit_requested_ = true;
    // Hands the call to the main context, because gtk_main_quit() has to act on the loop of the
    // window's thread.
    g_main_context_invoke(nullptr, +[](gpointer) -> gboolean {
      if (gtk_main_level() > 0) gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }

  std::optional<std::vector<std::string>> open_dialog(const OpenRequest& r) override {
    // The request is copied into the closure: close_pending() can let this caller return while the
    // closure is still queued, and a reference would then dangle.
    const Json chosen = on_ui([r, this](Resolve resolve) {
      const GtkFileChooserAction action =
          r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      const std::string t = r.title.value_or(r.directory ? "Choose a folder" : "Open");
      GtkFileChooserNative* d = gtk_file_chooser_native_new(t.c_str(), parent(), action, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
      gtk_file_chooser_set_select_multiple(chooser, r.multiple);
      add_filters(chooser, r.filters);
      // For "/work/a.png": if it is a folder, the dialog opens in it; if it is a file, it is
      // selected; if it does not exist but "/work" does, the dialog opens there. Otherwise GTK
      // picks the place. The error code keeps an unreadable path from throwing.
      if (r.default_path) {
        std::error_code ec;
        const std::filesystem::path p(*r.default_path);
        if (std::filesystem::is_directory(p, ec)) {
          gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (std::filesystem::exists(p, ec)) {
          gtk_file_chooser_set_filename(chooser, p.c_str());
        } else if (std::filesystem::is_directory(p.parent_path(), ec)) {
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        }
      }
      // The work ends as soon as the dialog is shown; the answer comes later from its response,
      // and meanwhile the main loop goes on serving the page.
      show_native(d, [resolve](GtkFileChooser* c, bool accepted) {
        if (!accepted) return resolve(nullptr);
        // Both the list and the names in it belong to the caller: each name is freed after it is
        // copied, then the list itself.
        GSList* files = gtk_file_chooser_get_filenames(c);
        Json list = Json::array();
        for (GSList* f = files; f; f = f->next) {
          list.push_back(std::string(static_cast<char*>(f->data)));
          g_free(f->data);
        }
        g_slist_free(files);
        resolve(std::move(list));
      });
    });
    // Null stands for a cancelled dialog as well as a closed window.
    if (!chosen.is_array()) return std::nullopt;
    return chosen.get<std::vector<std::string>>();
  }

  std::optional<std::string> save_dialog(const SaveRequest& r) override {
    const Json chosen = on_ui([r, this](Resolve resolve) {
      const std::string t = r.title.value_or("Save");
      GtkFileChooserNative* d =
          gtk_file_chooser_native_new(t.c_str(), parent(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
      // GTK asks before an existing file is chosen, so a returned path to one has the user's
      // consent.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      add_filters(chooser, r.filters);
      if (r.default_path) {
        std::error_code ec;
        const std::filesystem::path p(*r.default_path);
        if (std::filesystem::is_directory(p, ec)) {
          gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
          if (std::filesystem::is_directory(p.parent_path(), ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
          }
          // Unlike a selected file, a proposed name need not exist. "/work/out.mp4" opens "/work"
          // with "out.mp4" filled in; without a "/work" folder the name alone is proposed.
          if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
      }
      show_native(d, [resolve](GtkFileChooser* c, bool accepted) {
        if (!accepted) return resolve(nullptr);
        gchar* name = gtk_file_chooser_get_filename(c);
        // A choice without a local file name comes back null and is treated as cancelled.
        Json out = name ? Json(std::string(name)) : Json(nullptr);
        g_free(name);
        resolve(std::move(out));
      });
    });
    if (!chosen.is_string()) return std::nullopt;
    return chosen.get<std::string>();
  }

  bool ask(const AskRequest& r) override {
    // Stays in force for a kind that is none of the three below.
    GtkMessageType type = GTK_MESSAGE_QUESTION;
    if (r.kind == "info") type = GTK_MESSAGE_INFO;
    if (r.kind == "warning") type = GTK_MESSAGE_WARNING;
    if (r.kind == "error") type = GTK_MESSAGE_ERROR;
    const Json answer = on_ui([r, type, this](Resolve resolve) {
      // The message goes through "%s" so that a percent sign in it is shown and not read as a
      // format.
      GtkWidget* d = gtk_message_dialog_new(parent(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            type, GTK_BUTTONS_NONE, "%s", r.message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), r.title.value_or("ZORQ Studio").c_str());
      gtk_dialog_add_button(GTK_DIALOG(d), r.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(d), r.ok_label.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      // The handler outlives this function, so it needs its own copy of `resolve` on the heap; the
      // closure's notify function deletes it when the signal connection ends.
      auto* data = new Resolve(resolve);
      g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
                              (*static_cast<Resolve*>(p))(Json(response == GTK_RESPONSE_OK));
                              gtk_widget_destroy(GTK_WIDGET(dialog));
                            }),
                            data, +[](gpointer p, GClosure*) { delete static_cast<Resolve*>(p); }, GConnectFlags(0));
      gtk_widget_show(d);
    });
    return answer.is_boolean() && answer.get<bool>();
  }

  std::string title() override {
    const Json t = on_ui([this](Resolve resolve) {
      // The string belongs to the window and is copied here, on the window's thread, before a
      // title change can replace it.
      const char* now = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
      resolve(now ? Json(std::string(now)) : Json(""));
    });
    return t.is_string() ? t.get<std::string>() : "";
  }

  void set_title(const std::string& title) override {
    // The title is copied for the same reason as the dialog requests: the closure may outlast the
    // caller.
    on_ui([=, this](Resolve resolve) {
      if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.empty() ? "ZORQ Studio" : title.c_str());
      resolve(nullptr);
    });
  }

 private:
  GtkWindow* parent() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

  // Runs `work` on the window's thread and waits for the answer it gives.
  Json on_ui(std::function<void(Resolve)> work) {
    auto pending = std::make_shared<Pending>();
    {
      // The check and the insertion share one lock. Either close_pending() finds this entry and
      // answers it, or closed_ is seen here; with a gap between them a call could wait forever.
      std::lock_guard lock(pending_mutex_);
      if (closed_) return nullptr;
      pending_.push_back(pending);
    }
    auto future = pending->promise.get_future();
    struct Call {
      std::function<void(Resolve)> work;
      std::shared_ptr<Pending> pending;
    };
    auto* call = new Call{std::move(work), pending};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          auto* c = static_cast<Call*>(p);
          // The resolver holds the Pending by itself, because the Call is deleted right after this
          // function while a dialog answers much later.
          auto pend = c->pending;
          try {
            c->work([pend](Json v) { pend->resolve(std::move(v)); });
          } catch (...) {
            pend->resolve(nullptr);
          }
          return G_SOURCE_REMOVE;
        },
        call, +[](gpointer p) { delete static_cast<Call*>(p); });
    Json result = future.get();
    // Each caller removes its own entry, so pending_ holds only the calls still under way.
    std::lock_guard lock(pending_mutex_);
    std::erase(pending_, pending);
    return result;
  }

  // The window is gone: every page call still waiting gets null (a cancelled dialog).
  void close_pending() {
    std::lock_guard lock(pending_mutex_);
    // Never reset: later calls to on_ui() return null at once. The entries stay in the list until
    // their waiting callers wake up and erase them.
    closed_ = true;
    for (auto& p : pending_) p->resolve(nullptr);
  }

  static void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
    // A dialog with filters offers only those, as the page asked.
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string name = f.name;
      if (name.empty()) {
        // A filter without a name is called after its extensions: "PNG" and "jpg" give "*.png,
        // *.jpg".
        for (const auto& e : f.extensions) name += (name.empty() ? "*." : ", *.") + lower_ascii(e);
      }
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& e : f.extensions) {
        // "*" is passed as it is, since any_case_pattern() would make it "*.*" and miss names
        // without a dot. The temporary pattern string lives until the call returns.
        gtk_file_filter_add_pattern(filter, e == "*" ? "*" : any_case_pattern(e).c_str());
      }
      // The chooser takes over the new filter's floating reference, so there is nothing to release
      // here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }

  using ChooserDone = std::function<void(GtkFileChooser*, bool accepted)>;
  // A native chooser is not a widget that some parent owns. Its one reference is kept until the
  // response, where `done` must run before the unref because it still reads the chosen names from
  // the dialog.
  static void show_native(GtkFileChooserNative* dialog, ChooserDone done) {
    auto* data = new ChooserDone(std::move(done));
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                            (*static_cast<ChooserDone*>(p))(GTK_FILE_CHOOSER(d), response == GTK_RESPONSE_ACCEPT);
                            g_object_unref(d);
                          }),
                          data, +[](gpointer p, GClosure*) { delete static_cast<ChooserDone*>(p); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  bool allowed_uri(const char* uri) const {
    if (!uri) return false;
    const std::string_view u(uri);
    // A matching start is not enough. With an origin that ends in port 4782, an address on port
    // 47821 begins with the same text, but the next character is '1' and not '/', '?' or '#', so
    // it is refused.
    return u == origin_ || (u.size() > origin_.size() && u.substr(0, origin_.size()) == origin_ &&
                            (u[origin_.size()] == '/' || u[origin_.size()] == '?' || u[origin_.size()] == '#'));
  }

  static void on_title(WebKitWebView* view, GParamSpec*, gpointer self) {
    auto* w = static_cast<GtkNativeWindow*>(self);
    const char* title = webkit_web_view_get_title(view);
    // A page without a title, or with an empty one, gets the application's name.
    if (w->window_) gtk_window_set_title(GTK_WINDOW(w->window_), title && *title ? title : "ZORQ Studio");
  }

  // The page stays on the application's own origin: no other address, no new windows.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* w = static_cast<GtkNativeWindow*>(self);
    // FALSE leaves other decisions, such as those about responses, to WebKit's own handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only a navigation in place may pass. A new window is refused even for the application's own
    // address, and in that case just the origin is reported below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->allowed_uri(uri)) return FALSE;
    // The launch address carries the secret: it is never passed on.
    const std::string shown = uri && w->allowed_uri(uri) ? w->origin_ : (uri ? uri : "(none)");
    if (w->on_refused_) w->on_refused_(shown);
    // Ignoring the request settles the decision, and TRUE tells WebKit that it has been settled.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Files dragged in from other programs are the application's business, not the page's:
  // their paths reach the editor as "zorq://file-drop". Drags inside the page go on as usual.
  static bool external_file_drag(GdkDragContext* context) {
    // GTK knows a source widget only for drags that began in this same program.
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    // The list belongs to the drag context and is not freed; each name is a new string and is.
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
      const bool uris = name && std::string_view(name) == "text/uri-list";
      g_free(name);
      if (uris) return true;
    }
    return false;
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!external_file_drag(context)) return FALSE;
    // Tells the source that a copy is accepted here. Returning TRUE then keeps the web view's own
    // handler from seeing the motion.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
    // This signal has no return value to stop it with, so it is stopped by name; the web view was
    // not told of the motion and should not hear of the end either.
    if (external_file_drag(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
    if (!external_file_drag(context)) return FALSE;
    auto* w = static_cast<GtkNativeWindow*>(self);
    w->drop_x_ = x;
    w->drop_y_ = y;
    // The data arrives later through "drag-data-received". The flag marks that delivery as the one
    // asked for here, and the position is kept because the drop is where it is known.
    w->awaiting_drop_ = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                    guint, guint time, gpointer self) {
    auto* w = static_cast<GtkNativeWindow*>(self);
    // Data the web view asked for itself, for a drag inside the page, goes on to its own handler.
    if (!w->awaiting_drop_) return;
    w->awaiting_drop_ = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(data);
    const gint length = gtk_selection_data_get_length(data);
    // A failed transfer has a negative length, which must be ruled out before the conversion to
    // size_t.
    const auto paths = bytes && length > 0
                           ? paths_from_uri_list(std::string(reinterpret_cast<const char*>(bytes), size_t(length)))
                           : std::vector<std::string>{};
    // The source is told the outcome before the early return, so a drop without usable paths is
    // ended too. FALSE means that it must not delete the files.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (paths.empty()) return;
    // GTK counts in logical pixels, while the payload uses device pixels: x = 120 at scale 2 is
    // sent as 240.
    const int scale = gtk_widget_get_scale_factor(widget);
    Json payload = Json::object();
    payload["paths"] = paths;
    Json position = Json::object();
    position["x"] = w->drop_x_ * scale;
    position["y"] = w->drop_y_ * scale;
    payload["position"] = std::move(position);
    w->events_.emit("zorq://file-drop", payload);
  }

  static gboolean on_quit_signal(gpointer self) {
    static_cast<GtkNativeWindow*>(self)->quit();
    // Keeps the handler in place for a further signal.
    return G_SOURCE_CONTINUE;
  }

  std::string origin_;
  std::function<void(const std::string&)> on_refused_;
  ipc::EventSink& events_;
  // Null once the window is destroyed; code that uses it checks first.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Atomic because quit() sets it from any thread while run() reads it on the window's.
  std::atomic<bool> quit_requested_{false};
  std::mutex pending_mutex_;
  std::vector<std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  bool awaiting_drop_ = false;
  gint drop_x_ = 0;
  gint drop_y_ = 0;
};

}  // namespace
}  // namespace zorq::shell

// The unmangled, exported name is what dlsym() looks up, so it must stay equal to WINDOW_ENTRY.
// The caller owns the returned window; standard exceptions become text in `error`.
extern "C" __attribute__((visibility("default"))) zorq::shell::NativeWindow* zorq_open_window(
    const zorq::shell::WindowOptions& options, zorq::ipc::EventSink& events, std::string& error) {
  try {
    // Unlike gtk_init(), this returns false without a display and does not end the program.
    if (!gtk_init_check(nullptr, nullptr)) {
      error = "cannot open the window: no display (start with --no-window and open the printed address in a browser)";
      return nullptr;
    }
    return new zorq::shell::GtkNativeWindow(options, events);
  } catch (const std::exception& e) {
    error = std::string("cannot open the window: ") + e.what();
    return nullptr;
  }
}

// A start that failed before any window opened: its reason in a box of its own until the user
// closes it (or a quit signal comes), so that a start from the desktop does not end unseen.
extern "C" __attribute__((visibility("default"))) bool zorq_show_start_failure(const char* text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                          "ZORQ Studio cannot start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", text);
  gtk_window_set_title(GTK_WINDOW(box), "ZORQ Studio");
  // Answers the dialog as its close button would, which makes gtk_dialog_run() return; the unary
  // plus turns the lambda into the plain function pointer GLib needs.
  auto close = +[](gpointer dialog) -> gboolean {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, close, box);
  const guint interrupt = g_unix_signal_add(SIGINT, close, box);
  gtk_dialog_run(GTK_DIALOG(box));
  // Both handlers hold a pointer to the box, so they go before it is destroyed.
  g_source_remove(term);
  g_source_remove(interrupt);
  // No main loop runs after this, so the events still waiting are handled below to take the box
  // off the screen.
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}
