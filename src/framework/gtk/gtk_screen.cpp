/*
 * Reads window, monitor and pointer geometry from GDK in physical pixels by multiplying GDK's
 * logical coordinates by the integer scale factor of the widget or monitor concerned. to_monitor
 * converts one GdkMonitor. The monitor readers differ only in which monitor they ask the default
 * display for, and they return empty when there is no display or no monitor. read_window_state
 * collects the title, flags, theme and geometry, then narrows the inner area to the web view's
 * allocation once it is laid out.
 */
#include "framework/gtk/gtk_screen.hpp"

#include <cctype>
#include <string>
#include "base/text.hpp"

namespace korvo::fw::gtk {

namespace {

// The name joins manufacturer and model with a space and skips empty parts. Maker "A" and model
// "B" give "A B"; a model alone gives "B".
Monitor to_monitor(GdkMonitor* m) {
    Monitor out;
    const char* maker = gdk_monitor_get_manufacturer(m);
    const char* model = gdk_monitor_get_model(m);
    if (maker && *maker) out.name = maker;
    if (model && *model) out.name += (out.name.empty() ? "" : " ") + std::string(model);
    // Geometry and work area come in logical pixels. At scale 2, a logical width of 1920 is
    // reported as 3840.
    int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    out.position = {g.x * scale, g.y * scale};
    out.size = {g.width * scale, g.height * scale};
    out.work_position = {w.x * scale, w.y * scale};
    out.work_size = {w.width * scale, w.height * scale};
    out.scale_factor = scale;
    return out;
}

// Whether GTK draws the windows dark, read as GTK chooses its theme: the
// GTK_THEME variable ("Name" or "Name:variant") when it is set, in place of
// the settings; else the theme named in the settings, dark when
// gtk-application-prefer-dark-theme asks for its dark variant. A theme or
// variant whose name holds "dark" ("Adwaita-dark", "Adwaita:dark") is dark.
bool prefers_dark() {
    // Lowercasing makes the match case-insensitive.
    auto darkish = [](std::string name) { return base::ascii_lower(std::move(name)).find("dark") != std::string::npos; };
    // An empty GTK_THEME counts as unset.
    if (const char* env = g_getenv("GTK_THEME"); env && *env) return darkish(env);
    GtkSettings* settings = gtk_settings_get_default();
    // Without default settings, the theme reads as light.
    if (!settings) return false;
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    // g_object_get hands back an allocated copy, so it is copied and freed at once.
    std::string name = theme ? theme : "";
    g_free(theme);
    return dark || darkish(std::move(name));
}

}  // namespace

WindowState read_window_state(GtkWindow* window, GtkWidget* view) {
    WindowState s;
    GtkWidget* widget = GTK_WIDGET(window);
    const char* title = gtk_window_get_title(window);
    s.title = title ? title : "";
    s.visible = gtk_widget_get_visible(widget);
    s.focused = gtk_window_is_active(window);
    s.decorated = gtk_window_get_decorated(window);
    s.resizable = gtk_window_get_resizable(window);
    // Neither of these is read from GTK: maximizable follows resizable, and minimizable is always
    // true.
    s.maximizable = s.resizable;
    s.minimizable = true;
    s.closable = gtk_window_get_deletable(window);
    s.enabled = gtk_widget_get_sensitive(widget);
    // This is the global GTK theme, not a per-window setting.
    s.theme = prefers_dark() ? "dark" : "light";
    int scale = gtk_widget_get_scale_factor(widget);
    s.scale_factor = scale;

    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    s.inner_size = {w * scale, h * scale};
    // outer_size starts equal to the inner size so it has a value when the window has no GdkWindow
    // yet.
    s.outer_size = s.inner_size;
    // A window that is not realized has no GdkWindow, so its state flags and positions keep their
    // defaults.
    if (GdkWindow* gw = gtk_widget_get_window(widget)) {
        GdkWindowState st = gdk_window_get_state(gw);
        s.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
        s.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
        s.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
        s.always_on_top = st & GDK_WINDOW_STATE_ABOVE;
        int x = 0, y = 0;
        // The origin is the client area's top-left corner on the screen, while the frame extents
        // below include the decorations.
        gdk_window_get_origin(gw, &x, &y);
        s.inner_position = {x * scale, y * scale};
        GdkRectangle frame;
        gdk_window_get_frame_extents(gw, &frame);
        s.outer_position = {frame.x * scale, frame.y * scale};
        s.outer_size = {frame.width * scale, frame.height * scale};
    }
    if (view) {
        GtkAllocation a;
        gtk_widget_get_allocation(view, &a);
        // An allocation of 1×1 or smaller is taken as not yet laid out.
        if (a.width > 1 || a.height > 1) {
            s.webview_position = {a.x * scale, a.y * scale};
            s.webview_size = {a.width * scale, a.height * scale};
            // The page area is the web view's: a menu bar above it is not part of it.
            s.inner_position = {s.inner_position.x + s.webview_position.x, s.inner_position.y + s.webview_position.y};
            s.inner_size = s.webview_size;
        } else {
            // Not laid out yet (a hidden window): it fills the window.
            s.webview_size = s.inner_size;
        }
    }
    return s;
}

std::vector<Monitor> read_monitors() {
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    // Without a display, the list is empty.
    if (!d) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(to_monitor(m));
    return out;
}

std::optional<Monitor> read_primary_monitor() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // When the display names no primary monitor, the result is empty.
    if (!m) return std::nullopt;
    return to_monitor(m);
}

std::optional<Monitor> read_window_monitor(GtkWindow* window) {
    GdkDisplay* d = gdk_display_get_default();
    // This stays null until the window is realized, so an unrealized window has no monitor.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    if (!d || !gw) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw);
    if (!m) return std::nullopt;
    return to_monitor(m);
}

std::optional<Point> read_cursor_position() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    // The screen out-parameter is not used afterwards.
    gdk_device_get_position(pointer, &screen, &x, &y);
    int scale = 1;
    // The scale is that of the monitor under the pointer, or 1 if there is none. A pointer at
    // (500,300) on a scale-2 monitor gives (1000,600).
    if (GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y)) scale = gdk_monitor_get_scale_factor(m);
    return Point{x * scale, y * scale};
}

}  // namespace korvo::fw::gtk
