#pragma once
#include <functional>
#include <string>
#include <utility>

#include "framework/window.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace korvo::fw::gtk {

// The tray icon for desktops whose tray takes only XEmbed icons (a
// GtkStatusIcon). It is made the first time it is shown; where no XEmbed
// tray runs either, it simply stays unembedded. Main thread only.
class XEmbedIcon {
public:
    struct Handlers {
        std::function<void(const TrayIconEvent&)> on_icon;
        // Asked at each release of the left button: whether it shows the menu.
        std::function<bool()> menu_on_left_click;
        // The menu a right click (or a left one, as asked) pops up.
        std::function<GtkWidget*()> menu;
    };
    explicit XEmbedIcon(Handlers handlers) : handlers_(std::move(handlers)) {}
    ~XEmbedIcon();
    XEmbedIcon(const XEmbedIcon&) = delete;
    XEmbedIcon& operator=(const XEmbedIcon&) = delete;

    bool made() const { return icon_ != nullptr; }
    // Shows or hides the icon; the first time it is shown it is made with
    // this picture (a generic one without pixels), tooltip and title.
    void set_shown(bool shown, const Image& icon, const std::string& tooltip, const std::string& title);
    // Each of these changes an icon that was made, and does nothing before.
    void set_icon(const Image& icon);
    void set_tooltip(const std::string& tooltip);
    void set_title(const std::string& title);

private:
    void popup(unsigned button, unsigned time);
    Handlers handlers_;
    GtkStatusIcon* icon_ = nullptr;
};

}  // namespace korvo::fw::gtk
