#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
    // The window shows a new document (its page_id has just changed).
    virtual void on_new_document(Window& window) {}
    // The page API, injected at document start into the page's own script
    // world of the top frame of the application's pages. It holds no secret.
    virtual std::string page_script() = 0;
    // The bridge, injected beside it into the script world named
    // `bridge_world`, which page scripts cannot reach: it carries the
    // per-start key and posts the page's calls to native code with
    // `post_expression`, the backend's script expression that posts the
    // message text `m` (e.g. "window.webkit.messageHandlers.korvo.postMessage(m)").
    // It asks for the answers and events with `next_expression`, which posts
    // `m` (the key) and gives a promise that is rejected with the next
    // delivery_batch text as its error, or with a refusal (a text that is no
    // JSON array); it asks again as soon as a batch has come, and stops when
    // one is refused.
    virtual std::string bridge_script(const std::string& post_expression, const std::string& next_expression) = 0;
    // The per-start key every page call carries, for a backend that plays
    // the page itself (a real page has it from bridge_script only).
    virtual const std::string& invoke_key() const = 0;
    // The address every page that gets the two scripts begins with.
    virtual std::string own_pages() = 0;
    // Whether a window may show the page at `url`; else, for an http(s)
    // address, open_externally hands it to the system's browser.
    virtual bool may_load(const std::string& url) = 0;
    virtual void open_externally(const std::string& url) = 0;
    // Whether `url` is an address of the application's own loopback
    // endpoint, which no frame of a window may navigate to.
    virtual bool is_own_endpoint(const std::string& url) { return false; }
    // The folder a download goes to when a page of the application started
    // it; none when it is to be cancelled. `request_url` is the address asked
    // for, `referrer` the page that asked (empty when it sent none) and
    // `response_url` the address that answered (empty before the answer).
    virtual std::optional<std::string> download_folder(const std::string& request_url, const std::string& referrer,
                                                       const std::string& response_url) {
        return std::nullopt;
    }
    // The page a window shows in place of `url` when that address cannot be
    // reached at all (no answer, no connection); empty: the window system's
    // own error page.
    virtual std::string unreachable_page(const std::string& url) { return {}; }
};

// The name of the script world the bridge runs in.
inline constexpr const char* bridge_world = "korvo-bridge";
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "pdf"
};

// A file chooser for opening or saving.
struct FileDialogSpec {
    enum class Mode { Open, Save };
    Mode mode = Mode::Open;
    std::string title;
    bool directory = false;  // open folders instead of files
    bool multiple = false;
    std::vector<FileFilter> filters;
    std::string default_path;  // absolute; a folder to start in, or a file to propose
    // The window it belongs to: modal for that window alone. None: modal
    // for no window in particular.
    std::shared_ptr<Window> parent;
};

// A message box. The buttons are "ok", "okCancel", "yesNo" or "yesNoCancel";
// its answer is the chosen button: "ok", "cancel", "yes" or "no".
struct MessageSpec {
    std::string title;
    std::string message;
    std::string kind = "info";  // "info", "warning" or "error"
    std::string buttons = "ok";
    // "Cancelar" is the button Enter presses (for questions whose safe
    // answer is no); else the dialog's usual default.
    bool cancel_by_default = false;
    std::shared_ptr<Window> parent;  // as for FileDialogSpec
};

// The answer of a message box that is closed without a button: "cancel"
// where there is one, else "no", else "ok".
std::string dismissed_answer(const std::string& buttons);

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

    // The screen, main thread only: the monitors, the primary one (none when
    // the system names none) and the pointer's position.
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;
    virtual std::optional<Point> cursor_position() = 0;

    // Modal dialogs, main thread only.
    virtual FolderChoice pick_folder(const std::string& title) = 0;
    virtual void message_box(const std::string& title, const std::string& message) = 0;
    // The chosen paths (one unless `multiple`); none when cancelled.
    virtual std::optional<std::vector<std::string>> file_dialog(const FileDialogSpec& spec) = 0;
    virtual std::string message_dialog(const MessageSpec& spec) = 0;

    // Shows a desktop notification; throws std::runtime_error with the reason.
    virtual void notify(const std::string& title, const std::string& body) = 0;

    // The application's default window icon (also the tray's).
    virtual void set_default_icon(const Image& icon) {}

    // Decodes a PNG or ICO image; one of more than `max_pixels` pixels is
    // refused before its pixels are allocated. Any thread. Throws
    // std::runtime_error with the reason.
    virtual OwnedImage decode_image(std::string_view bytes, std::uint64_t max_pixels) {
        throw std::runtime_error("images cannot be decoded by this window system");
    }
};

}  // namespace korvo::fw
