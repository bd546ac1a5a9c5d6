// The GTK backend's windows in this process, with a stand-in for the
// application: what a window made for its web view goes with it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>

#include "e2e/program_path.hpp"
#include "framework/backend.hpp"

using namespace korvo;

namespace {

// The application as a window sees it, with no pages of its own and no
// handler that keeps a window from closing.
class Host final : public fw::WindowHost {
public:
    // The window events and page messages are ignored, so nothing here keeps the window open once
    // close is called.
    void on_page_message(fw::Window&, const std::string&, const std::string&, bool) override {}
    void on_window_event(fw::Window&, fw::WindowEvent&) override {}
    std::string page_script() override { return ""; }
    std::string bridge_script(const std::string&, const std::string&) override { return ""; }
    const std::string& invoke_key() const override { return key_; }
    std::string own_pages() override { return "http://127.0.0.1:9/"; }
    // Every address is refused, so the probe window is given nothing to load beyond its spec.
    bool may_load(const std::string&) override { return false; }
    void open_externally(const std::string&) override {}

private:
    std::string key_ = "k";
};

// Depth-first search through GTK containers for the first WebKitWebView; the child list from
// gtk_container_get_children is a copy the caller frees, and a non-container without a view gives
// nullptr.
WebKitWebView* find_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// Only a toplevel whose title matches exactly is searched; an untitled window gives a null title
// and is skipped.
WebKitWebView* view_of_window_titled(const char* title) {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !found; w = w->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
        if (t && std::string(t) == title) found = find_view(GTK_WIDGET(w->data));
    }
    g_list_free(windows);
    return found;
}

}  // namespace

TEST(WindowTeardown, TheWebContentManagerGoesWhenItsWindowCloses) {
    // With RTLD_LOCAL the module's symbols stay out of the global namespace, so the backend is
    // reached only through dlsym.
    void* module = ::dlopen(test::gtk_module_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(module) << ::dlerror();
    auto make = reinterpret_cast<fw::Backend* (*)()>(::dlsym(module, "korvo_gtk_backend_new"));
    ASSERT_TRUE(make);
    std::shared_ptr<fw::Backend> backend(make());
    Host host;
    bool found = false, released = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    backend->run([&] {
        fw::WindowSpec spec;
        spec.label = "probe";
        spec.title = "Korvo teardown probe";
        spec.url = "about:blank";
        spec.visible = false;
        auto window = backend->create_window(spec, host);
        WebKitWebView* view = view_of_window_titled("Korvo teardown probe");
        if (view) {
            found = true;
            // The weak reference sets released when the content manager's last reference drops,
            // and the test then reads that flag after run returns.
            g_object_weak_ref(G_OBJECT(webkit_web_view_get_user_content_manager(view)),
                              [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &released);
        }
        // The window is closed and its handle dropped before polling starts, so only references
        // held elsewhere can keep the manager alive.
        window->close();
        window.reset();
        // Until the content manager is gone, or the time is up.
        auto poll = [&] {
            // Either a release or the passing of the deadline ends the loop, and the expectations
            // after run tell which it was.
            if (released || std::chrono::steady_clock::now() > deadline) {
                backend->quit(0);
            }
        };
        struct Poll {
            std::function<void()> fn;
        };
        // GLib needs a plain function pointer, so the capturing lambda rides in a heap Poll that
        // the destroy notify deletes; G_SOURCE_CONTINUE repeats it every 50 ms.
        auto* p = new Poll{poll};
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 50,
            [](gpointer data) -> gboolean {
                static_cast<Poll*>(data)->fn();
                return G_SOURCE_CONTINUE;
            },
            p, [](gpointer data) { delete static_cast<Poll*>(data); });
    });
    EXPECT_TRUE(found);
    EXPECT_TRUE(released);
}
