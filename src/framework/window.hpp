#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/context.hpp"

namespace korvo::fw {

// What a window is created with at run time.
struct WindowSpec {
    std::string label;
    std::string url;  // external address
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    bool visible = true, center = false, resizable = true, decorations = true;
    bool skip_taskbar = false, focus = true, drag_drop = true;
    bool devtools = false;  // whether the page's developer tools may be opened
};

// Physical pixels on the screen.
struct Point {
    int x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
    int width = 0, height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Monitor {
    std::string name;
    Point position;
    Size size;
    Point work_position;  // the part not taken by panels and docks
    Size work_size;
    double scale_factor = 1;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// What a window is like right now, as the windowing system has it.
struct WindowState {
    std::string title;
    bool visible = false, focused = false, minimized = false, maximized = false, fullscreen = false;
    bool decorated = true, resizable = true, maximizable = true, minimizable = true, closable = true;
    bool enabled = true, always_on_top = false;
    Point inner_position, outer_position;  // the page area and the whole frame
    Size inner_size, outer_size;
    double scale_factor = 1;
    std::string theme = "light";  // "light" or "dark"
    Point webview_position;       // the web view inside the window
    Size webview_size;
};

WindowSpec spec_from_definition(const WindowDefinition& def);

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Resized, Moved, Other };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Other;
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

// A window with its web view. Every operation may be called from any thread:
// off the main thread it is posted to the main thread and not awaited. False
// means it could not be carried out (or posted).
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual bool show() = 0;
    virtual bool hide() = 0;
    virtual bool set_focus() = 0;
    virtual bool unminimize() = 0;
    virtual bool navigate(const std::string& url) = 0;
    virtual std::string url() const = 0;
    virtual bool is_visible() const = 0;
    // Counts the documents the window has shown: a new one each time a load
    // commits (a change of the address within a document keeps it).
    virtual std::uint64_t page_id() const = 0;
    // Runs a script in the bridge's script world of the window's top frame,
    // only while the document `page` (a page_id) is the one showing.
    virtual bool eval(std::string script, std::uint64_t page) = 0;
    // Asks the window to close as its title bar's button does: the close
    // request goes to the window-event handlers, which may prevent it.
    virtual bool close() = 0;
    // Maximises a window that is not maximised, restores one that is.
    virtual bool toggle_maximize() = 0;

    // Main thread only.
    virtual WindowState state() const = 0;
    // The monitor that holds most of the window; none when unknown.
    virtual std::optional<Monitor> current_monitor() const = 0;
    // Opens or closes the page's developer tools; false when they are not
    // enabled for this window.
    virtual bool toggle_devtools() = 0;
};

// A tray menu entry; children make a submenu.
struct MenuItemSpec {
    std::string id;
    std::string text;
    bool enabled = true;
    bool separator = false;
    std::vector<MenuItemSpec> children;
};

// What happened on a tray icon. A click carries its button and whether it
// went down or up; the other kinds carry neither.
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState state = MouseButtonState::Up;
};

struct TraySpec {
    // Tells two icons of one program apart; backends derive names from it.
    std::string id = "main";
    Image icon;
    std::string tooltip;
    std::string title;
    std::vector<MenuItemSpec> menu;
    // Whether a left click opens the menu too, where the tray host leaves
    // that to the program (an XEmbed icon does; a StatusNotifierItem host
    // opens the menu on a right click and reports a left one).
    bool menu_on_left_click = true;
    std::function<void(const std::string& item_id)> on_menu;  // main thread
    std::function<void(const TrayIconEvent&)> on_icon;        // main thread
};

// A tray icon with its menu. A desktop without any tray host still gets a
// Tray: the menu is kept (texts can change) but nothing is shown.
class Tray {
public:
    virtual ~Tray() = default;
    // Changes the text of a plain item; false for an unknown id, a submenu or
    // a separator. Any thread.
    virtual bool set_item_text(const std::string& id, const std::string& text) = 0;
    virtual std::optional<std::string> item_text(const std::string& id) const = 0;
};

// Finds the entry with this id in a menu tree; null when there is none.
MenuItemSpec* find_menu_item(std::vector<MenuItemSpec>& items, const std::string& id);
const MenuItemSpec* find_menu_item(const std::vector<MenuItemSpec>& items, const std::string& id);
// Whether an entry is a plain item whose text may change.
inline bool is_plain_item(const MenuItemSpec& i) { return !i.separator && i.children.empty(); }

}  // namespace korvo::fw
