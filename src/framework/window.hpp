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
};

// A tray menu entry; children make a submenu.
struct MenuItemSpec {
    std::string id;
    std::string text;
    bool enabled = true;
    bool separator = false;
    std::vector<MenuItemSpec> children;
};

enum class TrayIconEventKind { Click, DoubleClick, Other };

struct TraySpec {
    std::string id = "main";
    Image icon;
    std::string tooltip;
    std::vector<MenuItemSpec> menu;
    std::function<void(const std::string& item_id)> on_menu;  // main thread
    std::function<void(TrayIconEventKind)> on_icon;           // main thread
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual bool set_item_text(const std::string& id, const std::string& text) = 0;
    virtual std::optional<std::string> item_text(const std::string& id) const = 0;
};

}  // namespace korvo::fw
