#pragma once
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "framework/backend.hpp"
#include "net/json.hpp"

namespace korvo::fw::headless {

// What a page got back from one call.
struct PageAnswer {
    bool ok = false;
    json value;  // the resolved value, or the rejection text
};

struct PageEvent {
    std::string event;
    json payload;
};

class HeadlessBackend;

// A window without a screen: it records what was asked of it and can play a
// page that calls the bridge.
class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
public:
    HeadlessWindow(HeadlessBackend& backend, WindowSpec spec, WindowHost& host);

    const std::string& label() const override { return spec_.label; }
    bool show() override;
    bool hide() override;
    bool set_focus() override;
    bool unminimize() override;
    bool navigate(const std::string& url) override;
    std::string url() const override;
    bool is_visible() const override;
    std::uint64_t page_id() const override;
    // Records the answer (for the call that waits for it) or the event.
    bool deliver(BridgeDelivery delivery, std::uint64_t page) override;
    bool close() override;
    bool toggle_maximize() override;
    WindowState state() const override;
    std::optional<Monitor> current_monitor() const override;
    bool toggle_devtools() override;
    // Changes what state() answers, as the windowing system would.
    void change_state(const std::function<void(WindowState&)>& change);
    bool set_menu(std::vector<MenuItemSpec> items, std::function<void(const std::string&)> on_click) override;
    bool popup_menu(std::vector<MenuItemSpec> items, std::optional<Point> at,
                    std::function<void(const std::string&)> on_click) override;
    // The menu bar and the last menu opened (with where), as set.
    std::vector<MenuItemSpec> menu_bar() const;
    std::optional<std::pair<std::vector<MenuItemSpec>, std::optional<Point>>> last_popup() const;
    // Plays a click on an entry of the menu bar, or of the last menu opened;
    // call it on the event loop.
    void click_menu_bar(const std::string& id);
    void click_popup(const std::string& id);

    // Plays the page: posts a call with the given key as the page API would
    // and waits for its answer. Set `key` to override the per-start key.
    PageAnswer call(const std::string& cmd, const json& args, std::optional<std::string> key = std::nullopt,
                    bool top_frame = true, std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Starts a call and gives the future of its answer.
    std::future<PageAnswer> call_async(const std::string& cmd, const json& args,
                                       std::optional<std::string> key = std::nullopt, bool top_frame = true);
    // Starts a call whose text (what the page API writes after the id) is
    // given as it stands, and gives the future of its answer.
    std::future<PageAnswer> call_text_async(std::string call_text, std::optional<std::string> key = std::nullopt,
                                            bool top_frame = true);
    PageAnswer call_text(std::string call_text, std::chrono::milliseconds wait = std::chrono::seconds(10));
    // The message text the bridge world posts for a call: the key (the
    // per-start one unless given), the id and the call's text.
    std::string page_message(std::string_view call_text, std::uint64_t id,
                             const std::optional<std::string>& key = std::nullopt) const;
    // Posts a message text as it stands, as a page script could, and waits
    // until the bridge has handled it.
    void post_message(const std::string& message, bool top_frame = true);
    // The per-start key the page API carries.
    std::string page_key() const;
    // The user asks to close the window.
    void request_close();
    // The close request, handled on the event loop.
    bool handle_close();

    // Recorded: operations in order ("show", "hide", "focus", "unminimize",
    // "navigate <url>", "maximize", "unmaximize", "devtools", "destroyed"),
    // and the events the page received.
    std::vector<std::string> ops() const;
    std::vector<PageEvent> events() const;
    const WindowSpec& spec() const { return spec_; }
    bool focused() const;
    void clear_ops();

private:
    HeadlessBackend& backend_;
    WindowSpec spec_;
    WindowHost& host_;
    mutable std::mutex m_;
    std::string url_;
    std::uint64_t page_id_ = new_page_id();  // each navigation shows a new document
    bool visible_, focused_ = false, destroyed_ = false;
    WindowState state_;
    std::vector<std::string> ops_;
    std::vector<PageEvent> events_;
    std::uint64_t next_id_ = 1'000'000;
    std::map<std::uint64_t, std::promise<PageAnswer>> waiting_;
    std::vector<MenuItemSpec> menu_bar_;
    std::function<void(const std::string&)> menu_bar_click_;
    std::optional<std::pair<std::vector<MenuItemSpec>, std::optional<Point>>> popup_;
    std::function<void(const std::string&)> popup_click_;
};

class HeadlessTray final : public Tray {
public:
    explicit HeadlessTray(TraySpec spec);
    bool set_item_text(const std::string& id, const std::string& text) override;
    std::optional<std::string> item_text(const std::string& id) const override;
    void set_menu(std::vector<MenuItemSpec> menu) override;
    void set_icon(std::shared_ptr<const OwnedImage> icon) override;
    void set_tooltip(const std::string& tooltip) override;
    void set_title(const std::string& title) override;
    void set_menu_on_left_click(bool on) override;
    void set_visible(bool visible) override;
    // Plays a click on a menu item; call it on the event loop, as the tray does.
    void click(const std::string& id);
    // Plays an event of the icon (a click on it), on the event loop too.
    void icon_event(const TrayIconEvent& event);
    const TraySpec& spec() const { return spec_; }
    // What the tray is like now (the spec with every change applied).
    TraySpec snapshot() const;

private:
    mutable std::mutex m_;
    TraySpec spec_;
};

// A backend that runs its event loop on the thread that calls run() and
// records windows, trays, dialogs and notifications.
class HeadlessBackend final : public Backend {
public:
    int run(std::function<void()> on_ready) override;
    void post(std::function<void()> fn) override;
    bool on_main_thread() const override;
    void quit(int code) override;
    std::shared_ptr<Window> create_window(const WindowSpec& spec, WindowHost& host) override;
    std::shared_ptr<Tray> create_tray(const TraySpec& spec) override;
    FolderChoice pick_folder(const std::string& title) override;
    void message_box(const std::string& title, const std::string& message) override;
    void notify(const std::string& title, const std::string& body) override;
    std::optional<std::vector<std::string>> file_dialog(const FileDialogSpec& spec) override;
    std::string message_dialog(const MessageSpec& spec) override;
    std::vector<Monitor> monitors() override;
    std::optional<Monitor> primary_monitor() override;
    std::optional<Point> cursor_position() override;
    // Decoded with the same library as the GTK backend's (none on Windows).
    OwnedImage decode_image(std::string_view bytes, std::uint64_t max_pixels) override;
    // While held, an image decode that begins waits on its thread until
    // released, as a long one would; decodes_begun() counts them.
    void hold_decoding(bool hold);
    std::size_t decodes_begun() const;
    // The screen the backend reports: by default one 1280x800 monitor
    // "Headless-1", the primary, and the pointer at 0,0.
    void set_screen(std::vector<Monitor> monitors, std::optional<std::size_t> primary, std::optional<Point> cursor);

    // Runs a function on the loop and waits for it; a way to let posted work finish.
    void sync();
    bool running() const;

    // Scripting and records.
    void queue_folder_answer(std::optional<std::string> answer);  // a local folder, or none: cancelled (the default)
    void queue_folder_answer(FolderChoice answer);
    // While held, a folder picker stays open (the loop runs on inside it) until
    // released.
    void hold_folder_pickers(bool hold);
    // While held, a page's message or file dialog stays open (the loop runs
    // on inside it) until released; it is modal for its parent window.
    void hold_dialogs(bool hold);
    // Whether a page's dialog for this window is open now.
    bool dialog_open_for(const Window& window) const;
    bool wait_message_dialogs(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10));
    // The next file dialog's answer (default: cancelled) and message
    // dialog's button (default: closed without a button).
    void queue_file_answer(std::optional<std::vector<std::string>> answer);
    void queue_message_answer(std::string button);
    std::vector<FileDialogSpec> file_dialogs() const;
    std::vector<MessageSpec> message_dialogs() const;
    void fail_tray(std::string reason);
    void fail_notifications(std::string reason);
    // Called on the main thread while a message box is "open" (before it
    // returns): a test can see the box even when the program ends right after.
    void on_message_box(std::function<void(const std::string&, const std::string&)> hook);
    std::shared_ptr<HeadlessWindow> window(const std::string& label) const;
    // The program's tray (id "main"), else the last tray made that is still held.
    std::shared_ptr<HeadlessTray> tray() const;
    // Every tray still held by its owner, in the order they were made.
    std::vector<std::shared_ptr<HeadlessTray>> trays() const;
    std::vector<std::pair<std::string, std::string>> message_boxes() const;  // title, message
    std::vector<std::string> folder_pickers() const;                          // titles
    std::vector<std::pair<std::string, std::string>> notifications() const;  // title, body
    // Blocks until `n` message boxes have been shown (or the time runs out).
    bool wait_message_boxes(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10));
    bool wait_folder_pickers(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10));

private:
    // Runs the loop's work while `held` stays true, as a modal dialog does.
    void run_while_held(std::unique_lock<std::mutex>& lk, const bool& held);
    // A page's dialog for `parent`, open while held.
    void open_dialog(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Window>& parent);

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread::id main_;
    bool running_ = false, quit_ = false, hold_pickers_ = false, hold_dialogs_ = false;
    std::vector<const Window*> dialog_parents_;  // one per open page dialog
    int code_ = 0;
    std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;
    std::shared_ptr<HeadlessTray> tray_;
    std::vector<std::weak_ptr<HeadlessTray>> trays_;
    std::deque<FolderChoice> folder_answers_;
    std::vector<std::pair<std::string, std::string>> boxes_;
    std::vector<std::string> pickers_;
    std::vector<std::pair<std::string, std::string>> notes_;
    std::optional<std::string> tray_failure_, notify_failure_;
    std::function<void(const std::string&, const std::string&)> box_hook_;
    std::deque<std::optional<std::vector<std::string>>> file_answers_;
    std::deque<std::string> message_answers_;
    std::vector<FileDialogSpec> file_dialogs_;
    std::vector<MessageSpec> message_dialogs_;
    std::vector<Monitor> monitors_ = {{"Headless-1", {0, 0}, {1280, 800}, {0, 0}, {1280, 800}, 1}};
    std::optional<std::size_t> primary_ = 0;
    std::optional<Point> cursor_ = Point{0, 0};
    // Apart from m_: a held decode must not hold the loop's lock.
    mutable std::mutex decode_m_;
    std::condition_variable decode_cv_;
    bool hold_decoding_ = false;
    std::size_t decodes_begun_ = 0;
};

}  // namespace korvo::fw::headless
