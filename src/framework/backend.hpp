#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/window.hpp"

namespace korvo::fw {

// What a backend tells the framework about its windows. Called on the main thread.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // A message the page API posted. `page_url` is the page's address at the
    // time of the call; `top_frame` whether it came from the top frame.
    virtual void on_page_message(Window& window, const std::string& message, const std::string& page_url,
                                 bool top_frame) = 0;
    virtual void on_window_event(Window& window, WindowEvent& event) = 0;
    // The script injected at document start into the top frame of every page.
    virtual std::string page_script() = 0;
};

// What a folder picker gave.
struct FolderChoice {
    enum class Kind {
        Cancelled,  // closed without a choice
        Local,      // a folder with a path on this computer
        NotLocal,   // a location the system gives no local path for
    };
    Kind kind = Kind::Cancelled;
    std::string path;  // Local: the folder's path, in the system's own bytes
};

// The windowing system: GTK + WebKitGTK, or the headless one of the tests.
class Backend {
public:
    virtual ~Backend() = default;

    // Runs the event loop on the calling (main) thread; `on_ready` runs once
    // inside it. Returns the exit code given to quit().
    virtual int run(std::function<void()> on_ready) = 0;
    virtual void post(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;
    virtual void quit(int code) = 0;

    // Main thread only. Throw std::runtime_error on failure.
    virtual std::shared_ptr<Window> create_window(const WindowSpec& spec, WindowHost& host) = 0;
    virtual std::shared_ptr<Tray> create_tray(const TraySpec& spec) = 0;

    // Modal dialogs, main thread only.
    virtual FolderChoice pick_folder(const std::string& title) = 0;
    virtual void message_box(const std::string& title, const std::string& message) = 0;

    // Shows a desktop notification; throws std::runtime_error with the reason.
    virtual void notify(const std::string& title, const std::string& body) = 0;

    // The application's default window icon (also the tray's).
    virtual void set_default_icon(const Image& icon) {}

    // The page API's way to post a message text `m` to native code.
    virtual std::string post_message_js() const = 0;
};

}  // namespace korvo::fw
