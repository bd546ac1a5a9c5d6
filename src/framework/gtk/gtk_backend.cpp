#include "framework/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <glib/gstdio.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "framework/bridge.hpp"
#include "framework/gtk/gtk_dialogs.hpp"
#include "framework/gtk/gtk_screen.hpp"
#include "framework/gtk/gtk_tray.hpp"
#include "framework/log.hpp"
#include "framework/pixbuf/pixbuf_image.hpp"

namespace korvo::fw::gtk {

void invoke_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(p);
            try {
                (*f)();
            } catch (const std::exception& e) {
                log().error("main-thread work failed: {}", e.what());
            } catch (...) {
                log().error("main-thread work failed");
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

class GtkBackend;

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    WebWindow(GtkBackend& backend, const WindowSpec& spec, WindowHost& host);
    ~WebWindow() override { disconnect_handlers(); }

    const std::string& label() const override { return label_; }
    bool show() override {
        return on_main([this] {
            if (!window_) return;
            gtk_widget_show_all(window_);
            gtk_window_present(GTK_WINDOW(window_));
            visible_ = true;
        });
    }
    bool hide() override {
        return on_main([this] {
            if (!window_) return;
            gtk_widget_hide(window_);
            visible_ = false;
        });
    }
    bool set_focus() override { return on_main([this] {
            if (window_) gtk_window_present(GTK_WINDOW(window_));
        }); }
    bool unminimize() override { return on_main([this] {
            if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
        }); }
    bool navigate(const std::string& url) override {
        return on_main([this, url] {
            if (view_) webkit_web_view_load_uri(view_, url.c_str());
        });
    }
    std::string url() const override {
        std::lock_guard lk(m_);
        return url_;
    }
    bool is_visible() const override { return visible_; }
    std::uint64_t page_id() const override { return page_id_; }
    // Gathers what comes while the bridge is busy or a hand-over to the main
    // thread is under way; each batch goes in one hop and one reply.
    bool deliver(BridgeDelivery delivery, std::uint64_t page) override {
        if (page != page_id_) return true;  // for a document that went
        std::lock_guard lk(outbox_m_);
        outbox_.emplace_back(page, std::move(delivery));
        if (bridge_asking_ && !flush_posted_) {
            flush_posted_ = true;
            post_flush();
        }
        return true;
    }

    bool close() override;
    // The window a dialog of it is made transient for: none while it is hidden.
    GtkWindow* dialog_parent() const {
        return window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
    }
    bool toggle_maximize() override {
        return on_main([this] {
            if (!window_) return;
            GdkWindow* gw = gtk_widget_get_window(window_);
            if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_MAXIMIZED)) gtk_window_unmaximize(GTK_WINDOW(window_));
            else gtk_window_maximize(GTK_WINDOW(window_));
        });
    }
    WindowState state() const override {
        return window_ ? read_window_state(GTK_WINDOW(window_), GTK_WIDGET(view_)) : WindowState{};
    }
    std::optional<Monitor> current_monitor() const override {
        return window_ ? read_window_monitor(GTK_WINDOW(window_)) : std::nullopt;
    }
    bool toggle_devtools() override {
        if (!devtools_ || !view_) return false;
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
        if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return true;
    }

    bool set_menu(std::vector<MenuItemSpec> items, std::function<void(const std::string&)> on_click) override {
        if (!window_) return false;
        if (menu_bar_) gtk_widget_destroy(menu_bar_);
        menu_bar_ = nullptr;
        if (items.empty()) return true;
        menu_bar_ = gtk_menu_bar_new();
        fill_gtk_menu(menu_bar_, items, std::make_shared<MenuClick>(std::move(on_click)), accel_);
        gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
        gtk_widget_show_all(menu_bar_);
        return true;
    }
    bool popup_menu(std::vector<MenuItemSpec> items, std::optional<Point> at,
                    std::function<void(const std::string&)> on_click) override {
        if (!window_ || !view_) return false;
        GtkWidget* menu = gtk_menu_new();
        fill_gtk_menu(menu, items, std::make_shared<MenuClick>(std::move(on_click)));
        gtk_widget_show_all(menu);
        gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(view_), nullptr);
        // Gone once closed; not at once, as the chosen entry is activated after.
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                             g_idle_add(+[](gpointer p) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(p));
                                 return G_SOURCE_REMOVE;
                             }, m);
                         }),
                         nullptr);
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view_));
        if (at && gw) {
            GdkRectangle r{at->x, at->y, 1, 1};
            gtk_menu_popup_at_rect(GTK_MENU(menu), gw, &r, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
        } else {
            gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
        }
        return true;
    }

    void build(const WindowSpec& spec);

    // Keeps the window on the application's pages: a new window or a
    // document of another origin in the top frame is not shown here; an
    // http(s) one goes to the system's browser when the person asked for it.
    // True when decided.
    bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    // Where a download of this window's view goes; empty: cancel it.
    std::string download_folder(WebKitDownload* download);
    // Shows the program's own page in place of a service page that cannot
    // be reached. True when shown.
    bool load_failed(WebKitWebView* view, const char* uri, const GError* error);

private:
    bool on_main(std::function<void()> fn);

    // Connects a C handler of `instance`'s signal with this window as its
    // data. Every handler with the window's pointer is connected here, and
    // teardown() disconnects them all, so none runs after the window.
    template <class Handler>
    void connect(gpointer instance, const char* signal, Handler handler) {
        handlers_.push_back({instance, g_signal_connect(instance, signal, G_CALLBACK(handler), this)});
    }
    void disconnect_handlers();
    // The window goes: its handlers are disconnected and its content manager
    // (with the bridge's script and channels) is let go (main thread).
    void teardown();
    struct Connection {
        gpointer instance;
        gulong id;
    };
    std::vector<Connection> handlers_;
    WebKitUserContentManager* content_ = nullptr;  // the window's reference

    GtkBackend& backend_;
    WindowHost& host_;
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* box_ = nullptr;
    GtkWidget* menu_bar_ = nullptr;
    GtkAccelGroup* accel_ = nullptr;
    mutable std::mutex m_;
    std::string url_;
    std::atomic<bool> visible_{false};
    std::atomic<std::uint64_t> page_id_{new_page_id()};
    bool devtools_ = false;

    // The bridge world's request for the next batch (main thread).
    void next_asked(JSCValue* value, WebKitScriptMessageReply* reply);
    // Answers the bridge's request with what is gathered for the document
    // showing now, if anything is (main thread).
    void flush();
    void post_flush();
    // The document went: its request is refused and what was for it dropped.
    void drop_document();

    // Answers and events on their way, with the document each is for (any thread).
    std::mutex outbox_m_;
    std::vector<std::pair<std::uint64_t, BridgeDelivery>> outbox_;
    bool bridge_asking_ = false;  // a request of the bridge is held
    bool large_waited_ = false;   // the last batch left one behind that did not fit
    bool flush_posted_ = false;   // a flush is on its way to the main thread
    // The held request (main thread). Of what WebKit hands to the request's
    // handler only this is kept: the value and its script context are
    // WebKit's, and may be gone once the handler has returned.
    WebKitScriptMessageReply* next_reply_ = nullptr;

    // Whether the person pressed a button or a key in the view since the
    // last address the window handed to the system's browser (main thread).
    bool gesture_unspent_ = false;
    // Whether the person asked for `action`: made during their gesture, by a
    // document of the application's origin, as the first address of that
    // gesture (which it spends); a later one of the same gesture is Spent.
    enum class Asked { No, Yes, Spent };
    Asked person_asked(WebKitNavigationAction* action, WebKitURIRequest* request);
};

// A WebKit URL pattern for the pages beginning with `prefix`. WebKit's
// patterns name no port, so the scripts check the whole prefix themselves.
std::string user_content_pattern(const std::string& prefix) {
    auto scheme_end = prefix.find("://");
    if (scheme_end == std::string::npos) return {};
    auto host_start = scheme_end + 3;
    auto path_start = prefix.find('/', host_start);
    std::string host = prefix.substr(host_start, path_start == std::string::npos ? std::string::npos : path_start - host_start);
    auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.erase(colon);
    std::string path = path_start == std::string::npos ? "/" : prefix.substr(path_start);
    return prefix.substr(0, host_start) + host + path + "*";
}

void watch_downloads();

bool is_web_address(const char* uri) {
    return uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"));
}

class GtkBackend final : public Backend {
public:
    GtkBackend() {
        // WebKit's DMA-BUF renderer paints blank pages on many virtual and
        // some proprietary-driver displays; the shared-memory one works
        // everywhere. A value the user set is kept.
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
        if (!gtk_init_check(nullptr, nullptr)) fatal("cannot open a display: is DISPLAY set?");
        main_ = std::this_thread::get_id();
        notify_init("Korvo");
    }
    int run(std::function<void()> on_ready) override {
        invoke_main(std::move(on_ready));
        gtk_main();
        return code_;
    }
    void post(std::function<void()> fn) override { invoke_main(std::move(fn)); }
    bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
    void quit(int code) override {
        code_ = code;
        invoke_main([] { gtk_main_quit(); });
    }
    std::shared_ptr<Window> create_window(const WindowSpec& spec, WindowHost& host) override {
        auto w = std::make_shared<WebWindow>(*this, spec, host);
        w->build(spec);
        return w;
    }

    // The view that the windows on the service's own pages share a web
    // process with: the first such window's, while it lives, then the next
    // one made. Pages of any other address get a process of their own.
    WebKitWebView* shared_process_view(const std::string& url, WindowHost& host) const {
        return on_service_origin(url, host) ? process_view_ : nullptr;
    }
    void made_view(WebKitWebView* view, const std::string& url, WindowHost& host) {
        if (process_view_ || !on_service_origin(url, host)) return;
        process_view_ = view;
        g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&process_view_));
    }
    std::shared_ptr<Tray> create_tray(const TraySpec& spec) override { return make_tray(spec); }
    FolderChoice pick_folder(const std::string& title) override {
        GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                     "_Cancelar", GTK_RESPONSE_CANCEL, "_Seleccionar",
                                                     GTK_RESPONSE_ACCEPT, nullptr);
        FolderChoice out;
        if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
            // The chosen location as a file; its local path, when it has one,
            // in the file system's own bytes (not a display name).
            out.kind = FolderChoice::Kind::NotLocal;
            if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dlg))) {
                if (char* path = g_file_get_path(file)) {
                    out = {FolderChoice::Kind::Local, path};
                    g_free(path);
                }
                g_object_unref(file);
            }
        }
        gtk_widget_destroy(dlg);
        return out;
    }
    void message_box(const std::string& title, const std::string& message) override {
        // One OK button, in the program's language whatever the desktop's.
        GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                                message.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dlg), "_Aceptar", GTK_RESPONSE_OK);
        gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
        gtk_dialog_run(GTK_DIALOG(dlg));
        gtk_widget_destroy(dlg);
    }
    void notify(const std::string& title, const std::string& body) override {
        // Called from command tasks; libnotify's shared connection to the
        // notification service is not made for several threads at once.
        static std::mutex one_at_a_time;
        std::lock_guard lk(one_at_a_time);
        NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        GError* err = nullptr;
        bool ok = notify_notification_show(n, &err);
        g_object_unref(n);
        if (!ok) {
            std::string msg = err ? err->message : "the notification could not be shown";
            if (err) g_error_free(err);
            throw std::runtime_error(msg);
        }
    }
    std::optional<std::vector<std::string>> file_dialog(const FileDialogSpec& spec) override {
        return run_file_dialog(spec, dialog_parent(spec.parent));
    }
    std::string message_dialog(const MessageSpec& spec) override {
        return run_message_dialog(spec, dialog_parent(spec.parent));
    }
    std::vector<Monitor> monitors() override { return read_monitors(); }
    std::optional<Monitor> primary_monitor() override { return read_primary_monitor(); }
    std::optional<Point> cursor_position() override { return read_cursor_position(); }

    void set_default_icon(const Image& icon) override {
        if (!icon.rgba || icon.size < std::size_t(icon.width) * icon.height * 4) return;
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                 int(icon.height), int(icon.width * 4), nullptr, nullptr);
        gtk_window_set_default_icon(pb);
        g_object_unref(pb);
    }
    OwnedImage decode_image(std::string_view bytes, std::uint64_t max_pixels) override {
        return pixbuf::decode(bytes, max_pixels);
    }

private:
    static GtkWindow* dialog_parent(const std::shared_ptr<Window>& window) {
        auto* web = dynamic_cast<WebWindow*>(window.get());
        return web ? web->dialog_parent() : nullptr;
    }
    static bool on_service_origin(const std::string& url, WindowHost& host) {
        return url != "about:blank" && host.may_load(url);
    }

    std::thread::id main_;
    std::atomic<int> code_{0};
    WebKitWebView* process_view_ = nullptr;  // cleared by GObject when the view goes
};

bool WebWindow::on_main(std::function<void()> fn) {
    std::weak_ptr<WebWindow> weak = weak_from_this();
    auto run = [weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn();
    };
    if (backend_.on_main_thread()) run();
    else invoke_main(std::move(run));
    return true;
}

void WebWindow::post_flush() {
    // An idle source, not invoke_main: on the main thread that would run at
    // once, and answers made there would go one by one.
    auto* weak = new std::weak_ptr<WebWindow>(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<WebWindow>*>(p)->lock()) self->flush();
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer p) { delete static_cast<std::weak_ptr<WebWindow>*>(p); });
}

namespace {

std::size_t delivery_size(const BridgeDelivery& d) {
    return std::visit([](const auto& x) { return x.json.size() + 32; }, d);
}

}  // namespace

void WebWindow::flush() {
    std::vector<BridgeDelivery> items;
    {
        std::lock_guard lk(outbox_m_);
        flush_posted_ = false;
        if (!next_reply_) return;
        std::uint64_t page = page_id_;
        // What fits in one batch goes, in its order; an answer too large for
        // the rest of the batch lets the later ones pass, an event never
        // does. The first left behind goes alone when nothing fits, and
        // next after a batch that it waited behind, so none waits for good.
        std::vector<std::pair<std::uint64_t, BridgeDelivery>> left;
        std::size_t bytes = 0;
        bool event_left = false;
        for (auto& entry : outbox_) {
            if (entry.first != page) continue;  // for a document that went
            std::size_t size = delivery_size(entry.second);
            if (!event_left && bytes + size <= delivery_batch_bytes) {
                bytes += size;
                items.push_back(std::move(entry.second));
                continue;
            }
            if (std::holds_alternative<BridgeEvent>(entry.second)) event_left = true;
            left.push_back(std::move(entry));
        }
        if (!left.empty() && (items.empty() || large_waited_)) {
            items.push_back(std::move(left.front().second));
            left.erase(left.begin());
            large_waited_ = false;
        } else {
            large_waited_ = !left.empty();
        }
        outbox_ = std::move(left);
        if (items.empty()) return;
        bridge_asking_ = false;
    }
    WebKitScriptMessageReply* reply = std::exchange(next_reply_, nullptr);
    std::string text = delivery_batch(items);
    items.clear();  // their bytes are in the batch now
    // Handed over as the text of the reply's error: a text needs no script
    // value, so nothing of a script context is made or kept for it (the
    // bridge world tells a batch, which begins with '[', from a refusal).
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    webkit_script_message_reply_unref(reply);
}

void WebWindow::next_asked(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Only the bridge world has the channel; its request carries the key too.
    char* text = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    bool keyed = text && is_bridge_key(text, host_.invoke_key());
    g_free(text);
    if (!keyed) {
        webkit_script_message_reply_return_error_message(reply, "refused");
        return;
    }
    if (next_reply_) {
        webkit_script_message_reply_return_error_message(next_reply_, "replaced");
        webkit_script_message_reply_unref(next_reply_);
    }
    next_reply_ = webkit_script_message_reply_ref(reply);
    {
        std::lock_guard lk(outbox_m_);
        bridge_asking_ = true;
    }
    flush();
}

void WebWindow::drop_document() {
    if (next_reply_) {
        webkit_script_message_reply_return_error_message(next_reply_, "gone");
        webkit_script_message_reply_unref(std::exchange(next_reply_, nullptr));
    }
    std::lock_guard lk(outbox_m_);
    bridge_asking_ = false;
    std::uint64_t page = page_id_;
    std::erase_if(outbox_, [page](const auto& entry) { return entry.first != page; });
}

void WebWindow::disconnect_handlers() {
    for (const auto& h : handlers_)
        if (g_signal_handler_is_connected(h.instance, h.id)) g_signal_handler_disconnect(h.instance, h.id);
    handlers_.clear();
    if (content_) g_object_unref(std::exchange(content_, nullptr));
}

void WebWindow::teardown() {
    if (view_) g_object_set_data(G_OBJECT(view_), "korvo-window", nullptr);
    if (content_) {
        // The view may outlive the window a while; what the bridge put into
        // its content manager goes now.
        webkit_user_content_manager_unregister_script_message_handler_in_world(content_, "korvo", bridge_world);
        webkit_user_content_manager_unregister_script_message_handler_in_world(content_, "korvoNext", bridge_world);
        webkit_user_content_manager_remove_all_scripts(content_);
    }
    disconnect_handlers();
}

bool WebWindow::close() {
    if (!backend_.on_main_thread()) return on_main([this] { close(); });
    // A modal dialog of this window holds its group's grab; GTK drops a
    // close request meant for the window under it.
    if (!window_) return false;
    GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(window_)));
    if (grab && gtk_widget_get_toplevel(grab) != window_) return false;
    // As the title bar's button: the handlers decide, else the window goes.
    WindowEvent ev{WindowEventKind::CloseRequested};
    host_.on_window_event(*this, ev);
    if (!ev.close_prevented && window_) gtk_widget_destroy(window_);
    return true;
}

WebWindow::WebWindow(GtkBackend& backend, const WindowSpec& spec, WindowHost& host)
    : backend_(backend), host_(host), label_(spec.label), url_(spec.url) {}

void WebWindow::build(const WindowSpec& spec) {
    WebKitUserContentManager* ucm = content_ = webkit_user_content_manager_new();
    // The page API goes into the page's own world, the bridge into a world of
    // its own, both only into the top frame of the application's pages.
    std::string pattern = user_content_pattern(host_.own_pages());
    const char* allow[] = {pattern.c_str(), nullptr};
    const char* const* allow_list = pattern.empty() ? nullptr : allow;
    std::string page_script = host_.page_script();
    // The bridge posts to the message handler registered below.
    std::string bridge_script = host_.bridge_script("window.webkit.messageHandlers.korvo.postMessage(m)",
                                                    "window.webkit.messageHandlers.korvoNext.postMessage(m)");
    WebKitUserScript* page = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    WebKitUserScript* bridge =
        webkit_user_script_new_for_world(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow_list, nullptr);
    // The bridge first: the page API's calls go to it.
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_content_manager_add_script(ucm, page);
    webkit_user_script_unref(bridge);
    webkit_user_script_unref(page);
    connect(ucm, "script-message-received::korvo",
            +[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                         auto* w = static_cast<WebWindow*>(self);
                         JSCValue* v = webkit_javascript_result_get_js_value(r);
                         if (!v || !jsc_value_is_string(v)) return;
                         char* text = jsc_value_to_string(v);
                         if (!text) return;
                         // No exception may unwind into WebKit's C frames.
                         try {
                             std::string msg(text);
                             g_free(text);
                             text = nullptr;
                             // Only the bridge's world has the handler, and the bridge lives
                             // in the top frame only; the address is the view's own, now.
                             const char* uri = webkit_web_view_get_uri(w->view_);
                             w->host_.on_page_message(*w, msg, uri ? uri : "", true);
                         } catch (...) {
                             g_free(text);
                             log().warn("a page message in window {} was dropped", w->label());
                         }
                     });
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, "korvo", bridge_world);
    // The bridge's requests for its answers and events, answered when there are some.
    connect(ucm, "script-message-with-reply-received::korvoNext",
            +[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         try {
                             static_cast<WebWindow*>(self)->next_asked(value, reply);
                         } catch (...) {
                             log().warn("a request of the bridge was dropped");
                         }
                         return TRUE;
                     });
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "korvoNext", bridge_world);
    // A window on the service's pages runs in the web process of the first
    // one (some 30 MiB less per window); each keeps its own content
    // manager, so its bridge, key handler and scripts stay its own.
    if (WebKitWebView* related = backend_.shared_process_view(spec.url, host_))
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm, nullptr));
    else
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
    backend_.made_view(view_, spec.url, host_);
    g_object_set_data(G_OBJECT(view_), "korvo-window", this);
    watch_downloads();
    devtools_ = spec.devtools;
    if (devtools_) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
    connect(view_, "notify::uri",
            +[](WebKitWebView* v, GParamSpec*, gpointer self) {
                         auto* w = static_cast<WebWindow*>(self);
                         const char* uri = webkit_web_view_get_uri(v);
                         std::lock_guard lk(w->m_);
                         w->url_ = uri ? uri : "";
                     });
    connect(view_, "load-changed",
            +[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         // A new document: what the last one asked for is not its.
                         if (event != WEBKIT_LOAD_COMMITTED) return;
                         auto* w = static_cast<WebWindow*>(self);
                         w->page_id_ = new_page_id();
                         w->drop_document();
                         try {
                             w->host_.on_new_document(*w);
                         } catch (...) {
                             // nothing may leave a signal handler
                         }
                     });
    // The person's own presses, as the window system reports them; a page
    // can make none of these.
    auto pressed = +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
        static_cast<WebWindow*>(self)->gesture_unspent_ = true;
        return FALSE;
    };
    connect(view_, "button-press-event", pressed);
    connect(view_, "key-press-event", pressed);
    connect(view_, "load-failed",
            +[](WebKitWebView* v, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) -> gboolean {
                         return static_cast<WebWindow*>(self)->load_failed(v, uri, error) ? TRUE : FALSE;
                     });
    connect(view_, "decide-policy",
            +[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                         auto* w = static_cast<WebWindow*>(self);
                         try {
                             return w->decide(d, type) ? TRUE : FALSE;
                         } catch (...) {
                             webkit_policy_decision_ignore(d);
                             return TRUE;
                         }
                     });

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A group of its own: its dialogs are modal for it, not for every window.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, GTK_WINDOW(window_));
    g_object_unref(group);  // the window holds it
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(spec.width), static_cast<int>(spec.height));
    if (spec.min_width || spec.min_height) {
        GdkGeometry g{};
        g.min_width = static_cast<int>(spec.min_width.value_or(0));
        g.min_height = static_cast<int>(spec.min_height.value_or(0));
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window_), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), spec.decorations);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), spec.skip_taskbar);
    if (spec.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // The page fills the window; a menu bar, when a page sets one, goes above it.
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
    g_object_unref(accel_);  // the window holds it
    connect(window_, "delete-event",
            +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* w = static_cast<WebWindow*>(self);
                         WindowEvent ev{WindowEventKind::CloseRequested};
                         w->host_.on_window_event(*w, ev);
                         return ev.close_prevented ? TRUE : FALSE;
                     });
    connect(window_, "destroy",
            +[](GtkWidget*, gpointer self) {
                         auto* w = static_cast<WebWindow*>(self);
                         w->teardown();
                         w->window_ = nullptr;
                         w->view_ = nullptr;
                         w->box_ = w->menu_bar_ = nullptr;
                         w->accel_ = nullptr;
                         w->visible_ = false;
                         w->page_id_ = new_page_id();
                         w->drop_document();
                         WindowEvent ev{WindowEventKind::Destroyed};
                         w->host_.on_window_event(*w, ev);
                     });
    webkit_web_view_load_uri(view_, spec.url.c_str());
    if (spec.visible) {
        gtk_widget_show_all(window_);
        visible_ = true;
    } else {
        gtk_widget_realize(window_);
    }
}

// The value of a request header; empty when it was not sent.
std::string request_header(WebKitURIRequest* request, const char* name) {
    SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* v = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return v ? v : "";
}

bool WebWindow::load_failed(WebKitWebView* view, const char* uri, const GError* error) {
    // A load that was stopped, refused here or turned into a download is no
    // sign of an unreachable service.
    if (!uri || !error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR)
        return false;
    std::string page;
    try {
        page = host_.unreachable_page(uri);
    } catch (...) {
        return false;
    }
    if (page.empty()) return false;
    log().warn("window {}: the page could not be loaded: {}", label_, error->message);
    webkit_web_view_load_alternate_html(view, page.c_str(), uri, nullptr);
    return true;
}

WebWindow::Asked WebWindow::person_asked(WebKitNavigationAction* action, WebKitURIRequest* request) {
    if (!webkit_navigation_action_is_user_gesture(action)) return Asked::No;
    // WebKit does not say which frame a navigation is for, nor which frame
    // started it; the Referer names the origin of the document that did.
    // A frame of another site inside a service page never has it.
    std::string from = request_header(request, "Referer");
    if (!is_web_address(from.c_str()) || !host_.may_load(from)) return Asked::No;
    if (!gesture_unspent_) return Asked::Spent;
    gesture_unspent_ = false;
    return Asked::Yes;
}

bool WebWindow::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No page opens windows of its own; an address elsewhere that the
        // person asked for goes to the browser.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (is_web_address(uri) && !host_.may_load(uri) && !host_.is_own_endpoint(uri) &&
            person_asked(action, request) == Asked::Yes)
            host_.open_externally(uri);
        else
            log().info("window {}: a new window was not opened", label_);
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // Decided before the request leaves, for every frame (WebKit does
        // not say here which one a navigation is for): no frame goes to the
        // program's own endpoint; an address elsewhere that the person asked
        // for goes to the system's browser unsent, at most one per gesture,
        // and the gesture's further ones go nowhere. Everything else may go
        // on: a frame inside a page loads what it is sent to in that frame,
        // and the response check below keeps the top frame on the service's
        // pages.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (uri && host_.is_own_endpoint(uri)) {
            log().info("a window was kept from the program's own endpoint");
            webkit_policy_decision_ignore(decision);
            return true;
        }
        if (!is_web_address(uri) || host_.may_load(uri)) return false;
        Asked asked = person_asked(action, request);
        if (asked == Asked::No) return false;
        webkit_policy_decision_ignore(decision);
        if (asked == Asked::Yes) host_.open_externally(uri);
        else log().info("window {}: a further address of one gesture was not opened", label_);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    // The top frame's document, as it is about to be shown (after any
    // redirect). Frames inside a page may show what the page puts there.
    // What the person did not ask for goes nowhere.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return false;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (uri && host_.may_load(uri)) return false;
    log().info("window {}: a page elsewhere that the person did not ask for was not shown", label_);
    webkit_policy_decision_ignore(decision);
    return true;
}

std::string WebWindow::download_folder(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    WebKitURIResponse* response = webkit_download_get_response(download);
    const char* answered = response ? webkit_uri_response_get_uri(response) : nullptr;
    auto folder = host_.download_folder(uri ? uri : "", request_header(request, "Referer"), answered ? answered : "");
    return folder.value_or("");
}

// A name for a download that replaces nothing: the suggested one, else with
// " (2)", " (3)"... before its extension. The file is made here, empty and
// only the user's, so no one else takes the name first. Empty when none can
// be made.
std::string claim_download_file(const std::string& folder, const char* suggested) {
    std::string name = suggested ? suggested : "";
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
    if (name.empty() || name == "." || name == "..") name = "descarga";
    auto dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = n == 1 ? name : name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
        std::string path = folder + "/" + candidate;
        int fd = g_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            g_close(fd, nullptr);
            return path;
        }
        if (errno != EEXIST) return {};
    }
    return {};
}

// Downloads of the windows' pages: one that a page of the service started
// goes to the download folder under a name of its own; any other is cancelled.
void watch_downloads() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    g_signal_connect(webkit_web_context_get_default(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         g_signal_connect(download, "decide-destination",
                                          G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
                                              std::string path;
                                              try {
                                                  auto* w = static_cast<WebWindow*>(g_object_get_data(
                                                      G_OBJECT(webkit_download_get_web_view(d)), "korvo-window"));
                                                  std::string folder = w ? w->download_folder(d) : "";
                                                  if (!folder.empty()) path = claim_download_file(folder, suggested);
                                              } catch (...) {
                                                  path.clear();
                                              }
                                              if (path.empty()) {
                                                  log().info("a download no page of the service started was cancelled");
                                                  webkit_download_cancel(d);
                                                  return TRUE;
                                              }
                                              char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
                                              webkit_download_set_allow_overwrite(d, TRUE);  // the file made for it
                                              webkit_download_set_destination(d, uri);
                                              g_free(uri);
                                              return TRUE;
                                          }),
                                          nullptr);
                     }),
                     nullptr);
}

}  // namespace

}  // namespace korvo::fw::gtk

// The module's one entry point (see loader/).
extern "C" __attribute__((visibility("default"))) korvo::fw::Backend* korvo_gtk_backend_new() {
    return new korvo::fw::gtk::GtkBackend();
}
