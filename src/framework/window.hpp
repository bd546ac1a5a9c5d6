#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/context.hpp"

namespace korvo::fw {

// A number for a document that begins, never handed out before in this
// process: a call or a resource of a document that has gone can never pass
// for one of a later document, not even of a window made again under the
// same label. Any thread.
inline std::uint64_t new_page_id() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// What a window is created with at run time.
struct WindowSpec {
    std::string label;
    std::string url;  // external address
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    bool visible = true, center = false, resizable = true, decorations = true;
    bool skip_taskbar = false;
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

// RGBA pixels the framework holds, rows from the top.
struct OwnedImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
};

// A menu entry; children make a submenu. A checkable entry shows a check mark
// while `checked`; `accelerator` ("Ctrl+Shift+Q", see parse_accelerator) is
// shown beside the text, and acts as a shortcut in a window's menu bar.
struct MenuItemSpec {
    std::string id;
    std::string text;
    bool enabled = true;
    bool separator = false;
    bool submenu = false;  // a submenu even while it holds no entry
    bool checkable = false, checked = false;
    std::string accelerator;
    std::shared_ptr<const OwnedImage> icon;
    std::vector<MenuItemSpec> children;
};

// A keyboard shortcut of a menu entry: modifiers and one key, as in "Ctrl+S",
// "CmdOrCtrl+Shift+N", "Alt+F4" or "F5". `key` is a letter or digit in upper
// case, a function key "F1" to "F24", or one of the named keys ("Enter",
// "Escape", "Tab", "Space", "Backspace", "Delete", "Insert", "Home", "End",
// "PageUp", "PageDown", "Up", "Down", "Left", "Right", "Plus", "Minus").
struct Accelerator {
    bool ctrl = false, shift = false, alt = false, super = false;
    std::string key;
    // The canonical text: "Ctrl+Shift+Alt+Super+Key", modifiers in that order.
    std::string text() const;
};
// None for a text that is not an accelerator. Modifiers are matched without
// regard to case; "Cmd", "Command", "CmdOrCtrl", "CommandOrControl" and
// "Control" count as Ctrl (there is no Command key here), "Option" as Alt,
// "Meta" as Super.
std::optional<Accelerator> parse_accelerator(const std::string& text);

// What the page-call bridge hands back to a document: the answer to one of
// its calls (by the call's id; `json` is the value, or the error text as a
// JSON string) or an event it listens for (`json` is the payload). The JSON
// texts are written by the bridge; a backend passes them on as they are.
struct BridgeAnswer {
    std::uint64_t id = 0;
    bool ok = false;
    std::string json;
    // What the answer holds of its window's bytes under way; given back
    // when the answer is gone (handed to the page or dropped).
    std::shared_ptr<const void> held;
};
struct BridgeEvent {
    std::string event;
    std::string json;
};
using BridgeDelivery = std::variant<BridgeAnswer, BridgeEvent>;
// The size a batch of deliveries is cut at: the deliveries that fit go
// together, before a larger one, which goes alone.
inline constexpr std::size_t delivery_batch_bytes = std::size_t(1) << 20;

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
    // The number of the document the window shows (see new_page_id): a new
    // one each time a load commits (a change of the address within a
    // document keeps it).
    virtual std::uint64_t page_id() const = 0;
    // Hands the bridge's answer or event to the page, only while the
    // document `page` (a page_id) is the one showing.
    virtual bool deliver(BridgeDelivery delivery, std::uint64_t page) = 0;
    // Asks the window to close as its title bar's button does: the close
    // request goes to the window-event handlers, which may prevent it. On
    // the main thread the request is handled before it returns, and false
    // means it never reached the handlers: a modal dialog of the window is
    // open, or the window is gone.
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

    // Main thread only. Puts a menu bar with these entries above the page
    // (an empty list takes it away); `on_click` gets a chosen entry's id.
    // False where the window system has no menu bars.
    virtual bool set_menu(std::vector<MenuItemSpec> items, std::function<void(const std::string& id)> on_click) {
        return false;
    }
    // Main thread only. Opens a menu at `at` (logical pixels inside the
    // window's page area), or at the pointer without it; `on_click` as above.
    virtual bool popup_menu(std::vector<MenuItemSpec> items, std::optional<Point> at,
                            std::function<void(const std::string& id)> on_click) {
        return false;
    }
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
    std::shared_ptr<const OwnedImage> owned_icon;  // used in place of `icon` when set
    bool visible = true;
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

    // What a page's tray icon may change, main thread only: the whole menu
    // (entries are then known by the new tree's ids), the icon (none: the
    // system's generic one), the texts, whether a left click opens the menu
    // and whether the icon is shown at all.
    virtual void set_menu(std::vector<MenuItemSpec> menu) = 0;
    virtual void set_icon(std::shared_ptr<const OwnedImage> icon) = 0;
    virtual void set_tooltip(const std::string& tooltip) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void set_menu_on_left_click(bool on) = 0;
    virtual void set_visible(bool visible) = 0;
};

// Finds the entry with this id in a menu tree; null when there is none.
MenuItemSpec* find_menu_item(std::vector<MenuItemSpec>& items, const std::string& id);
const MenuItemSpec* find_menu_item(const std::vector<MenuItemSpec>& items, const std::string& id);
// Whether an entry is a plain item whose text may change.
inline bool is_plain_item(const MenuItemSpec& i) { return !i.separator && !i.submenu && i.children.empty(); }

}  // namespace korvo::fw
