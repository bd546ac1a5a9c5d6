/*
 * Shows a tray icon through a GtkStatusIcon that is built on the first set_shown call asking to
 * show it. Each time an icon is set, its RGBA pixels are copied into a new pixbuf, so the icon
 * never points into the caller's buffer. Presses and releases on the icon, and the status icon's
 * popup-menu signal, go to the Handlers given at construction. Menus pop up beside the icon. The
 * other setters do nothing until the icon exists.
 */
#include "framework/gtk/xembed_icon.hpp"

#include <gtk/gtk.h>

#include "framework/gtk/c_entry.hpp"

namespace korvo::fw::gtk {

// GtkStatusIcon and gtk_menu_popup are deprecated GTK calls, so their warnings are silenced up to
// the matching end macro.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// A pixbuf with its own copy of the icon's pixels; null without an icon.
GdkPixbuf* icon_pixbuf(const Image& icon) {
    // Gives null for missing pixels, a zero width, or a buffer shorter than width*height*4 bytes.
    // For example, a 16x16 icon needs 1024 bytes.
    if (!icon.rgba || icon.size < std::size_t(icon.width) * icon.height * 4 || !icon.width) return nullptr;
    // This pixbuf only wraps the caller's buffer, with rows width*4 bytes apart and no destroy
    // function. It is copied and then dropped, so the returned copy owns its own pixels.
    GdkPixbuf* view = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                               int(icon.height), int(icon.width * 4), nullptr, nullptr);
    GdkPixbuf* copy = gdk_pixbuf_copy(view);
    g_object_unref(view);
    return copy;
}

}  // namespace

XEmbedIcon::~XEmbedIcon() {
    if (icon_) g_object_unref(icon_);
}

void XEmbedIcon::set_shown(bool shown, const Image& icon, const std::string& tooltip, const std::string& title) {
    // Hiding an icon that was never made returns at once, so nothing is built only to be hidden.
    if (!shown && !icon_) return;
    if (!icon_) {
        if (GdkPixbuf* pb = icon_pixbuf(icon)) {
            icon_ = gtk_status_icon_new_from_pixbuf(pb);
            g_object_unref(pb);
        } else {
            // Without usable pixels, the theme's generic executable icon is used.
            icon_ = gtk_status_icon_new_from_icon_name("application-x-executable");
        }
        if (!tooltip.empty()) gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
        if (!title.empty()) gtk_status_icon_set_title(icon_, title.c_str());
        // One callback serves both press and release. A double press becomes DoubleClick and any
        // other type Click. Button 1 maps to Left, 2 to Middle and any other number to Right. A
        // release is Up, anything else Down. A triple press is dropped before any handler runs.
        // Returning FALSE lets GTK go on handling the event.
        auto on_button = +[](GtkStatusIcon*, GdkEventButton* ev, gpointer self) -> gboolean {
            auto* x = static_cast<XEmbedIcon*>(self);
            TrayIconEvent e;
            e.kind = ev->type == GDK_2BUTTON_PRESS ? TrayIconEventKind::DoubleClick : TrayIconEventKind::Click;
            e.button = ev->button == 1 ? MouseButton::Left : ev->button == 2 ? MouseButton::Middle : MouseButton::Right;
            e.state = ev->type == GDK_BUTTON_RELEASE ? MouseButtonState::Up : MouseButtonState::Down;
            if (ev->type == GDK_3BUTTON_PRESS) return FALSE;
            guarded("the tray icon's click", [&] {
                if (x->handlers_.on_icon) x->handlers_.on_icon(e);
                // Only a release of button 1 asks menu_on_left_click, and the menu pops up only
                // when it answers true.
                if (ev->type == GDK_BUTTON_RELEASE && ev->button == 1 && x->handlers_.menu_on_left_click &&
                    x->handlers_.menu_on_left_click())
                    x->popup(ev->button, ev->time);
            });
            return FALSE;
        };
        // Every handler gets this as a raw pointer. The icon is released only in the destructor.
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
        g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint button, guint time, gpointer self) {
                             guarded("the tray icon's menu", [&] { static_cast<XEmbedIcon*>(self)->popup(button, time); });
                         }),
                         this);
    }
    // Runs on every call, the first included, so a newly made icon takes the requested visibility.
    gtk_status_icon_set_visible(icon_, shown);
}

void XEmbedIcon::set_icon(const Image& icon) {
    if (!icon_) return;
    if (GdkPixbuf* pb = icon_pixbuf(icon)) {
        gtk_status_icon_set_from_pixbuf(icon_, pb);
        g_object_unref(pb);
    } else {
        gtk_status_icon_set_from_icon_name(icon_, "application-x-executable");
    }
}

void XEmbedIcon::set_tooltip(const std::string& tooltip) {
    // An empty tooltip is passed as null, which removes the tooltip rather than setting empty
    // text.
    if (icon_) gtk_status_icon_set_tooltip_text(icon_, tooltip.empty() ? nullptr : tooltip.c_str());
}

void XEmbedIcon::set_title(const std::string& title) {
    if (icon_) gtk_status_icon_set_title(icon_, title.c_str());
}

void XEmbedIcon::popup(unsigned button, unsigned time) {
    // With no menu handler, or one that returns null, nothing pops up.
    GtkWidget* menu = handlers_.menu ? handlers_.menu() : nullptr;
    if (!menu) return;
    // gtk_status_icon_position_menu, given the icon as its data, places the menu beside it. Button
    // and time come from the event that asked for the menu.
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon_, button, time);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace korvo::fw::gtk
