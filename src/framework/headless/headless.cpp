/*
 * Runs a stand-alone event loop and records what a program asks of windows, trays, dialogs and
 * notifications. The loop runs on the thread that calls run() and takes functions from a deque
 * guarded by one mutex and one condition variable. Windows post their work to that loop. A page
 * call is sent to the host as a key, id and text message, and is answered later through deliver(),
 * which matches the id to a waiting promise. Dialogs and folder pickers take their answers from
 * queues. While held, they run the loop nested inside themselves, as a modal dialog does. Image
 * decoding uses its own mutex so that a held decode never blocks the loop.
 */
#include "framework/headless/headless.hpp"

#include <algorithm>
#include <stdexcept>
#include <variant>

#ifndef _WIN32
#include "framework/pixbuf/pixbuf_image.hpp"
#endif

namespace korvo::fw::headless {

// The inner, outer and webview sizes all start at the spec's width and height.
HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, WindowSpec spec, WindowHost& host)
    : backend_(backend), spec_(std::move(spec)), host_(host), url_(spec_.url), visible_(spec_.visible) {
    state_.title = spec_.title;
    state_.resizable = spec_.resizable;
    state_.decorated = spec_.decorations;
    state_.inner_size = {int(spec_.width), int(spec_.height)};
    state_.outer_size = state_.inner_size;
    state_.webview_size = state_.inner_size;
}

// Keeps the window alive through shared_from_this until the body has run. On the loop thread the
// body runs at once; elsewhere it is posted. Either way the enclosing method returns true before
// the body has necessarily run.
#define KORVO_ON_MAIN(body)                                                  \
    do {                                                                     \
        auto self = shared_from_this();                                      \
        auto fn = [=, this] { (void)self; body; };                                    \
        if (backend_.on_main_thread()) fn(); else backend_.post(std::move(fn)); \
        return true;                                                         \
    } while (0)

bool HeadlessWindow::show() { KORVO_ON_MAIN({ std::lock_guard lk(m_); visible_ = true; ops_.push_back("show"); }); }
// Hiding also drops focus, so focused() is false after a hide until set_focus.
bool HeadlessWindow::hide() { KORVO_ON_MAIN({ std::lock_guard lk(m_); visible_ = false; focused_ = false; ops_.push_back("hide"); }); }
bool HeadlessWindow::set_focus() { KORVO_ON_MAIN({ std::lock_guard lk(m_); focused_ = true; ops_.push_back("focus"); }); }
bool HeadlessWindow::unminimize() { KORVO_ON_MAIN({ std::lock_guard lk(m_); ops_.push_back("unminimize"); }); }

bool HeadlessWindow::navigate(const std::string& url) {
    // The url, page id and op change together under the lock. The host is told only after the lock
    // is released, because it may call back into url() or page_id(), and locking the non-recursive
    // mutex again would deadlock.
    KORVO_ON_MAIN({
        {
            std::lock_guard lk(m_);
            url_ = url;
            page_id_ = new_page_id();
            ops_.push_back("navigate " + url);
        }
        host_.on_new_document(*this);
    });
}

bool HeadlessWindow::close() {
    // Off the loop thread, the close is posted and reported as true without waiting for its
    // result.
    if (!backend_.on_main_thread()) {
        request_close();
        return true;
    }
    return handle_close();
}

bool HeadlessWindow::handle_close() {
    {
        std::lock_guard lk(m_);
        if (destroyed_) return false;
    }
    // As on a real desktop, a close request does not reach a window under
    // its own modal dialog.
    if (backend_.dialog_open_for(*this)) return false;
    // Passed by reference, so the host can set close_prevented. If it does, the window stays and
    // true is still returned.
    WindowEvent ev{WindowEventKind::CloseRequested};
    host_.on_window_event(*this, ev);
    if (!ev.close_prevented) {
        {
            std::lock_guard lk(m_);
            visible_ = false;
            destroyed_ = true;
            ops_.push_back("destroyed");
        }
        // Sent outside the lock, after the state is already marked destroyed, so a host reading
        // the window sees it gone.
        WindowEvent gone{WindowEventKind::Destroyed};
        host_.on_window_event(*this, gone);
    }
    return true;
}

bool HeadlessWindow::toggle_maximize() {
    KORVO_ON_MAIN({
        std::lock_guard lk(m_);
        state_.maximized = !state_.maximized;
        ops_.push_back(state_.maximized ? "maximize" : "unmaximize");
    });
}

// visible_ and focused_ are kept apart from state_ and merged into the copy. Any visible or
// focused value written through change_state is therefore overwritten here.
WindowState HeadlessWindow::state() const {
    std::lock_guard lk(m_);
    WindowState s = state_;
    s.visible = visible_;
    s.focused = focused_;
    return s;
}

bool HeadlessWindow::set_menu(std::vector<MenuItemSpec> items, std::function<void(const std::string&)> on_click) {
    std::lock_guard lk(m_);
    menu_bar_ = std::move(items);
    menu_bar_click_ = std::move(on_click);
    return true;
}

bool HeadlessWindow::popup_menu(std::vector<MenuItemSpec> items, std::optional<Point> at,
                                std::function<void(const std::string&)> on_click) {
    std::lock_guard lk(m_);
    // Each popup replaces the previous one, so only the last menu and its position are kept.
    popup_ = {std::move(items), at};
    popup_click_ = std::move(on_click);
    return true;
}

std::vector<MenuItemSpec> HeadlessWindow::menu_bar() const {
    std::lock_guard lk(m_);
    return menu_bar_;
}

std::optional<std::pair<std::vector<MenuItemSpec>, std::optional<Point>>> HeadlessWindow::last_popup() const {
    std::lock_guard lk(m_);
    return popup_;
}

void HeadlessWindow::click_menu_bar(const std::string& id) {
    // The callback is copied under the lock and called outside it, so it can call set_menu or
    // popup_menu without deadlocking.
    std::function<void(const std::string&)> f;
    {
        std::lock_guard lk(m_);
        f = menu_bar_click_;
    }
    if (f) f(id);
}

void HeadlessWindow::click_popup(const std::string& id) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard lk(m_);
        f = popup_click_;
    }
    if (f) f(id);
}

void HeadlessWindow::change_state(const std::function<void(WindowState&)>& change) {
    std::lock_guard lk(m_);
    change(state_);
}

// Picks the first monitor whose half-open rectangle holds the window's top-left corner. On a
// 1280x800 monitor at 0,0, the point 1279,799 is inside and 1280,0 is not, so such a window has no
// monitor.
std::optional<Monitor> HeadlessWindow::current_monitor() const {
    auto all = backend_.monitors();
    Point p = state().outer_position;
    for (const auto& m : all)
        if (p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
            p.y < m.position.y + m.size.height)
            return m;
    return std::nullopt;
}

bool HeadlessWindow::toggle_devtools() {
    // A spec without devtools returns false and records no op.
    if (!spec_.devtools) return false;
    std::lock_guard lk(m_);
    ops_.push_back("devtools");
    return true;
}

std::string HeadlessWindow::url() const {
    std::lock_guard lk(m_);
    return url_;
}

bool HeadlessWindow::is_visible() const {
    std::lock_guard lk(m_);
    return visible_;
}

bool HeadlessWindow::focused() const {
    std::lock_guard lk(m_);
    return focused_;
}

std::vector<std::string> HeadlessWindow::ops() const {
    std::lock_guard lk(m_);
    return ops_;
}

void HeadlessWindow::clear_ops() {
    std::lock_guard lk(m_);
    ops_.clear();
}

std::vector<PageEvent> HeadlessWindow::events() const {
    std::lock_guard lk(m_);
    return events_;
}

std::uint64_t HeadlessWindow::page_id() const {
    std::lock_guard lk(m_);
    return page_id_;
}

namespace {

// What the page's bridge world would hand on: the answer to a call, or an event.
struct Record {
    // The window's own maps, borrowed for one visit while its lock is held.
    std::map<std::uint64_t, std::promise<PageAnswer>>& waiting;
    std::vector<PageEvent>& events;

    void operator()(const BridgeAnswer& a) const {
        auto it = waiting.find(a.id);
        // An id with no waiting promise is dropped.
        if (it == waiting.end()) return;
        // Parsing with exceptions off turns malformed text into a discarded value instead of
        // throwing. Erasing the entry means a second answer with the same id is ignored.
        it->second.set_value(PageAnswer{a.ok, json::parse(a.json, nullptr, false)});
        waiting.erase(it);
    }
    void operator()(const BridgeEvent& e) const { events.push_back({e.event, json::parse(e.json, nullptr, false)}); }
};

}  // namespace

bool HeadlessWindow::deliver(BridgeDelivery delivery, std::uint64_t page) {
    // A delivery meant for an earlier document is dropped but still reported as handled.
    if (page != page_id()) return true;
    std::lock_guard lk(m_);
    std::visit(Record{waiting_, events_}, delivery);
    return true;
}

std::future<PageAnswer> HeadlessWindow::call_async(const std::string& cmd, const json& args, std::optional<std::string> key,
                                                   bool top_frame) {
    return call_text_async(json({{"cmd", cmd}, {"args", args}}).dump(), std::move(key), top_frame);
}

std::future<PageAnswer> HeadlessWindow::call_text_async(std::string call_text, std::optional<std::string> key,
                                                        bool top_frame) {
    // The promise is registered before the message is posted, so an answer cannot arrive before
    // anything waits for it. Ids count up from 1,000,000.
    std::promise<PageAnswer> p;
    auto fut = p.get_future();
    std::uint64_t id;
    {
        std::lock_guard lk(m_);
        id = next_id_++;
        waiting_.emplace(id, std::move(p));
    }
    auto self = shared_from_this();
    backend_.post([self, this, call_text = std::move(call_text), key, top_frame, id] {
        // url() is read when the posted work runs, so a navigation queued ahead of it changes the
        // url that is sent.
        host_.on_page_message(*this, page_message(call_text, id, key), url(), top_frame);
    });
    return fut;
}

std::string HeadlessWindow::page_key() const { return host_.invoke_key(); }

std::string HeadlessWindow::page_message(std::string_view call_text, std::uint64_t id,
                                         const std::optional<std::string>& key) const {
    // value_or evaluates page_key() even when a key is given. The message is key, newline, id,
    // newline, text. For example, key K and id 1000000 give "K\n1000000\n" followed by the call
    // text.
    std::string m = key.value_or(page_key());
    m.append("\n").append(std::to_string(id)).append("\n").append(call_text);
    return m;
}

PageAnswer HeadlessWindow::call_text(std::string call_text, std::chrono::milliseconds wait) {
    auto fut = call_text_async(std::move(call_text));
    // After the wait runs out, the call's entry stays in waiting_. A later answer still settles
    // the abandoned promise and removes the entry.
    if (fut.wait_for(wait) != std::future_status::ready) return {false, json("no answer")};
    return fut.get();
}

void HeadlessWindow::post_message(const std::string& message, bool top_frame) {
    auto self = shared_from_this();
    std::promise<void> done;
    auto handled = done.get_future();
    // done is captured by reference, which works because this call blocks until the posted work
    // sets it. Called on the loop thread, it would wait forever, since the loop could not run the
    // work.
    backend_.post([self, this, message, top_frame, &done] {
        host_.on_page_message(*this, message, url(), top_frame);
        done.set_value();
    });
    handled.wait();
}

PageAnswer HeadlessWindow::call(const std::string& cmd, const json& args, std::optional<std::string> key, bool top_frame,
                                std::chrono::milliseconds wait) {
    auto fut = call_async(cmd, args, std::move(key), top_frame);
    if (fut.wait_for(wait) != std::future_status::ready) return {false, json("no answer")};
    return fut.get();
}

void HeadlessWindow::request_close() {
    auto self = shared_from_this();
    // handle_close runs later on the loop, and self keeps the window alive until then.
    backend_.post([self, this] { handle_close(); });
}

HeadlessTray::HeadlessTray(TraySpec spec) : spec_(std::move(spec)) {}

bool HeadlessTray::set_item_text(const std::string& id, const std::string& text) {
    std::lock_guard lk(m_);
    auto* i = find_menu_item(spec_.menu, id);
    // Only an item that is found and passes is_plain_item gets new text. Otherwise the call
    // returns false and nothing changes.
    if (!i || !is_plain_item(*i)) return false;
    i->text = text;
    return true;
}

std::optional<std::string> HeadlessTray::item_text(const std::string& id) const {
    std::lock_guard lk(m_);
    auto* i = find_menu_item(spec_.menu, id);
    if (!i) return std::nullopt;
    return i->text;
}

void HeadlessTray::set_menu(std::vector<MenuItemSpec> menu) {
    std::lock_guard lk(m_);
    spec_.menu = std::move(menu);
}

void HeadlessTray::set_icon(std::shared_ptr<const OwnedImage> icon) {
    std::lock_guard lk(m_);
    // The owned icon takes over and the plain icon field is reset, so the two do not both describe
    // the picture.
    spec_.owned_icon = std::move(icon);
    spec_.icon = {};
}

void HeadlessTray::set_tooltip(const std::string& tooltip) {
    std::lock_guard lk(m_);
    spec_.tooltip = tooltip;
}

void HeadlessTray::set_title(const std::string& title) {
    std::lock_guard lk(m_);
    spec_.title = title;
}

void HeadlessTray::set_menu_on_left_click(bool on) {
    std::lock_guard lk(m_);
    spec_.menu_on_left_click = on;
}

void HeadlessTray::set_visible(bool visible) {
    std::lock_guard lk(m_);
    spec_.visible = visible;
}

TraySpec HeadlessTray::snapshot() const {
    std::lock_guard lk(m_);
    // A copy taken under the lock, safe to read while other threads keep changing the tray.
    return spec_;
}

void HeadlessTray::click(const std::string& id) {
    if (spec_.on_menu) spec_.on_menu(id);
}

void HeadlessTray::icon_event(const TrayIconEvent& event) {
    if (spec_.on_icon) spec_.on_icon(event);
}

int HeadlessBackend::run(std::function<void()> on_ready) {
    {
        std::lock_guard lk(m_);
        // on_main_thread() is true only from here until the loop ends.
        main_ = std::this_thread::get_id();
        running_ = true;
        // Pushed to the front, so on_ready runs before anything posted earlier.
        queue_.push_front(std::move(on_ready));
    }
    while (true) {
        std::function<void()> fn;
        {
            std::unique_lock lk(m_);
            cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
            // quit_ is checked before the queue, so work still queued at quit is dropped. A quit
            // made before run() even leaves on_ready unrun.
            if (quit_) break;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the lock, so posted work can post more work and call any backend method.
        fn();
    }
    std::lock_guard lk(m_);
    running_ = false;
    return code_;
}

void HeadlessBackend::post(std::function<void()> fn) {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(fn));
    // notify_all, because the same condition variable wakes the loop, nested dialog loops and
    // every wait_ call.
    cv_.notify_all();
}

bool HeadlessBackend::on_main_thread() const {
    std::lock_guard lk(m_);
    // Before run() and after it returns, this is false even on the same thread, so work from
    // KORVO_ON_MAIN is posted instead of run inline.
    return running_ && std::this_thread::get_id() == main_;
}

bool HeadlessBackend::running() const {
    std::lock_guard lk(m_);
    return running_;
}

void HeadlessBackend::quit(int code) {
    std::lock_guard lk(m_);
    quit_ = true;
    code_ = code;
    cv_.notify_all();
}

void HeadlessBackend::sync() {
    std::promise<void> done;
    auto f = done.get_future();
    // The queue is first in, first out, so once this marker runs, everything posted earlier has
    // run. The wait gives up after ten seconds.
    post([&] { done.set_value(); });
    f.wait_for(std::chrono::seconds(10));
}

std::shared_ptr<Window> HeadlessBackend::create_window(const WindowSpec& spec, WindowHost& host) {
    std::lock_guard lk(m_);
    auto w = std::make_shared<HeadlessWindow>(*this, spec, host);
    // Keyed by label, so a second window with the same label replaces the first. The backend's
    // shared pointer keeps every window alive.
    windows_[spec.label] = w;
    return w;
}

std::shared_ptr<Tray> HeadlessBackend::create_tray(const TraySpec& spec) {
    std::lock_guard lk(m_);
    // Once fail_tray has been called, every later tray creation throws with that reason.
    if (tray_failure_) throw std::runtime_error(*tray_failure_);
    auto tray = std::make_shared<HeadlessTray>(spec);
    // Only the "main" tray is held strongly. Others are weak and drop out of trays() once their
    // owner lets go.
    if (spec.id == "main") tray_ = tray;
    trays_.push_back(tray);
    return tray;
}

std::vector<std::shared_ptr<HeadlessTray>> HeadlessBackend::trays() const {
    std::lock_guard lk(m_);
    std::vector<std::shared_ptr<HeadlessTray>> out;
    for (const auto& w : trays_)
        if (auto t = w.lock()) out.push_back(std::move(t));
    return out;
}

FolderChoice HeadlessBackend::pick_folder(const std::string& title) {
    std::unique_lock lk(m_);
    pickers_.push_back(title);
    cv_.notify_all();
    // A held picker stays open as a modal dialog does: the loop runs on inside it.
    run_while_held(lk, hold_pickers_);
    // An empty queue gives a default FolderChoice.
    if (folder_answers_.empty()) return {};
    auto a = folder_answers_.front();
    folder_answers_.pop_front();
    return a;
}

void HeadlessBackend::message_box(const std::string& title, const std::string& message) {
    std::function<void(const std::string&, const std::string&)> hook;
    {
        std::lock_guard lk(m_);
        boxes_.emplace_back(title, message);
        hook = box_hook_;
        cv_.notify_all();
    }
    // The hook runs outside the lock, so it may call back into the backend.
    if (hook) hook(title, message);
}

void HeadlessBackend::on_message_box(std::function<void(const std::string&, const std::string&)> hook) {
    std::lock_guard lk(m_);
    box_hook_ = std::move(hook);
}

void HeadlessBackend::notify(const std::string& title, const std::string& body) {
    std::lock_guard lk(m_);
    // A failing backend throws before recording, so notifications() lists only the ones that
    // succeeded.
    if (notify_failure_) throw std::runtime_error(*notify_failure_);
    notes_.emplace_back(title, body);
}

void HeadlessBackend::hold_folder_pickers(bool hold) {
    std::lock_guard lk(m_);
    hold_pickers_ = hold;
    cv_.notify_all();
}

void HeadlessBackend::run_while_held(std::unique_lock<std::mutex>& lk, const bool& held) {
    // held is a reference to the flag, so a hold_*(false) from another thread, or from posted
    // work, ends the loop once it is woken. A quit ends it too.
    while (held && !quit_) {
        if (queue_.empty()) {
            // The wait releases the lock. notify_all from post(), quit() and the hold setters
            // wakes it.
            cv_.wait(lk);
            continue;
        }
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        // Each function runs unlocked, like those in run(), and the lock is taken back before the
        // flag is checked again.
        lk.unlock();
        fn();
        lk.lock();
    }
}

void HeadlessBackend::open_dialog(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Window>& parent) {
    // The parent stays listed while the dialog is open, so handle_close refuses to close it.
    // Nested dialogs for the same parent each add an entry.
    dialog_parents_.push_back(parent.get());
    cv_.notify_all();
    run_while_held(lk, hold_dialogs_);
    // Only one entry is erased, so an outer dialog for the same parent still counts as open.
    dialog_parents_.erase(std::find(dialog_parents_.begin(), dialog_parents_.end(), parent.get()));
}

void HeadlessBackend::hold_dialogs(bool hold) {
    std::lock_guard lk(m_);
    hold_dialogs_ = hold;
    cv_.notify_all();
}

bool HeadlessBackend::dialog_open_for(const Window& window) const {
    std::lock_guard lk(m_);
    return std::find(dialog_parents_.begin(), dialog_parents_.end(), &window) != dialog_parents_.end();
}

bool HeadlessBackend::wait_message_dialogs(std::size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lk(m_);
    // Counts every dialog ever opened, closed ones included.
    return cv_.wait_for(lk, wait, [&] { return message_dialogs_.size() >= n; });
}

std::optional<std::vector<std::string>> HeadlessBackend::file_dialog(const FileDialogSpec& spec) {
    std::unique_lock lk(m_);
    file_dialogs_.push_back(spec);
    open_dialog(lk, spec.parent);
    if (file_answers_.empty()) return std::nullopt;
    auto a = file_answers_.front();
    file_answers_.pop_front();
    return a;
}

std::string HeadlessBackend::message_dialog(const MessageSpec& spec) {
    std::unique_lock lk(m_);
    message_dialogs_.push_back(spec);
    open_dialog(lk, spec.parent);
    // Without a queued button, the answer comes from dismissed_answer applied to the spec's
    // buttons.
    if (message_answers_.empty()) return dismissed_answer(spec.buttons);
    auto a = message_answers_.front();
    message_answers_.pop_front();
    return a;
}

void HeadlessBackend::queue_file_answer(std::optional<std::vector<std::string>> answer) {
    std::lock_guard lk(m_);
    file_answers_.push_back(std::move(answer));
}

void HeadlessBackend::queue_message_answer(std::string button) {
    std::lock_guard lk(m_);
    message_answers_.push_back(std::move(button));
}

std::vector<FileDialogSpec> HeadlessBackend::file_dialogs() const {
    std::lock_guard lk(m_);
    return file_dialogs_;
}

std::vector<MessageSpec> HeadlessBackend::message_dialogs() const {
    std::lock_guard lk(m_);
    return message_dialogs_;
}

std::vector<Monitor> HeadlessBackend::monitors() {
    std::lock_guard lk(m_);
    return monitors_;
}

std::optional<Monitor> HeadlessBackend::primary_monitor() {
    std::lock_guard lk(m_);
    // A missing index, or one past the end, gives no primary. For example, index 1 with only the
    // default monitor gives nullopt.
    if (!primary_ || *primary_ >= monitors_.size()) return std::nullopt;
    return monitors_[*primary_];
}

std::optional<Point> HeadlessBackend::cursor_position() {
    std::lock_guard lk(m_);
    return cursor_;
}

void HeadlessBackend::set_screen(std::vector<Monitor> monitors, std::optional<std::size_t> primary,
                                 std::optional<Point> cursor) {
    std::lock_guard lk(m_);
    monitors_ = std::move(monitors);
    primary_ = primary;
    cursor_ = cursor;
}

void HeadlessBackend::queue_folder_answer(std::optional<std::string> answer) {
    // No path queues a default FolderChoice; a path queues a Local choice holding it.
    if (!answer) return queue_folder_answer(FolderChoice{});
    queue_folder_answer(FolderChoice{FolderChoice::Kind::Local, std::move(*answer)});
}

void HeadlessBackend::queue_folder_answer(FolderChoice answer) {
    std::lock_guard lk(m_);
    folder_answers_.push_back(std::move(answer));
}

void HeadlessBackend::fail_tray(std::string reason) {
    std::lock_guard lk(m_);
    tray_failure_ = std::move(reason);
}

void HeadlessBackend::fail_notifications(std::string reason) {
    std::lock_guard lk(m_);
    notify_failure_ = std::move(reason);
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::window(const std::string& label) const {
    std::lock_guard lk(m_);
    auto it = windows_.find(label);
    // An unknown label gives null rather than throwing.
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<HeadlessTray> HeadlessBackend::tray() const {
    std::lock_guard lk(m_);
    // The main tray wins. Otherwise the newest tray still alive is found by scanning from the
    // back.
    if (tray_) return tray_;
    for (auto it = trays_.rbegin(); it != trays_.rend(); ++it)
        if (auto t = it->lock()) return t;
    return nullptr;
}

std::vector<std::pair<std::string, std::string>> HeadlessBackend::message_boxes() const {
    std::lock_guard lk(m_);
    return boxes_;
}

std::vector<std::string> HeadlessBackend::folder_pickers() const {
    std::lock_guard lk(m_);
    return pickers_;
}

std::vector<std::pair<std::string, std::string>> HeadlessBackend::notifications() const {
    std::lock_guard lk(m_);
    return notes_;
}

bool HeadlessBackend::wait_message_boxes(std::size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lk(m_);
    // Waits under m_ and wakes when message_box notifies, giving false if the time runs out first.
    return cv_.wait_for(lk, wait, [&] { return boxes_.size() >= n; });
}

bool HeadlessBackend::wait_folder_pickers(std::size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, wait, [&] { return pickers_.size() >= n; });
}

void HeadlessBackend::hold_decoding(bool hold) {
    std::lock_guard lk(decode_m_);
    hold_decoding_ = hold;
    // Guarded by decode_m_, not m_, so holding and releasing never involve the loop's lock.
    decode_cv_.notify_all();
}

std::size_t HeadlessBackend::decodes_begun() const {
    std::lock_guard lk(decode_m_);
    return decodes_begun_;
}

OwnedImage HeadlessBackend::decode_image(std::string_view bytes, std::uint64_t max_pixels) {
    {
        std::unique_lock lk(decode_m_);
        // Counted before the hold wait, so a test can see that a decode has begun while it is
        // still held.
        ++decodes_begun_;
        decode_cv_.wait(lk, [&] { return !hold_decoding_; });
    }
#ifndef _WIN32
    // Away from Windows, pixbuf::decode does the work. On Windows the base Backend's decode is
    // used.
    return pixbuf::decode(bytes, max_pixels);
#else
    return Backend::decode_image(bytes, max_pixels);
#endif
}

}  // namespace korvo::fw::headless
