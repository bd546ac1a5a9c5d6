/*
 * Checks event names, records which handlers each window's current document has registered, and
 * sends App events to the windows that should get them. Registrations go through add_listener and
 * remove_listener into PageListeners, which locks its own mutex on every call and ties each
 * window's handlers to one page id. emit and emit_to both end in emit_text, which checks the event
 * name and keeps only windows whose current document listens and whose URL may listen. It builds
 * the payload text once and hands it to each such window together with the page id it read.
 */
#include "framework/page_events.hpp"

#include <cctype>
#include <optional>
#include <stdexcept>

#include "framework/app.hpp"

namespace korvo::fw {

// Empty names are refused. Each byte is read as unsigned char so that std::isalnum gets a
// non-negative value for bytes above 127.
bool event_name_valid(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

void PageListeners::add(const std::string& label, std::uint64_t page, const std::string& event, std::uint64_t handler) {
    std::lock_guard lk(m_);
    auto& l = windows_[label];
    // A registration for another page id drops every handler of the previous document. For
    // example, handlers added under page 3 are gone once anything is added under page 4.
    if (l.page != page) l = {page, {}};
    // The set holds (event, handler) pairs, so registering the same pair twice keeps one entry.
    l.handlers.emplace(event, handler);
}

void PageListeners::remove(const std::string& label, std::uint64_t page, const std::string& event,
                           std::uint64_t handler) {
    std::lock_guard lk(m_);
    auto it = windows_.find(label);
    // A remove for a stale page or an unknown window does nothing, so it cannot touch the current
    // document's handlers.
    if (it == windows_.end() || it->second.page != page) return;
    it->second.handlers.erase({event, handler});
}

bool PageListeners::listening(const std::string& label, std::uint64_t page, const std::string& event) const {
    std::lock_guard lk(m_);
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second.page != page) return false;
    // Handler ids sort from 0 upward, so {event, 0} lands on the first pair for this event if
    // there is one. Any handler at all counts as listening.
    auto h = it->second.handlers.lower_bound({event, 0});
    return h != it->second.handlers.end() && h->first == event;
}

void App::emit(const std::string& event, const json& payload) {
    emit_text(event, [&] { return json_text(payload); });
}

void App::emit(const std::string& event, const ordered_json& payload) {
    // Compact output with non-ASCII characters left as they are; invalid UTF-8 is replaced rather
    // than making dump throw.
    emit_text(event, [&] { return payload.dump(-1, ' ', false, json::error_handler_t::replace); });
}

void App::emit_to(const std::string& label, const std::string& event, const json& payload) {
    emit_text(event, [&] { return json_text(payload); }, &label);
}

void App::emit_text(const std::string& event, const std::function<std::string()>& payload_json,
                    const std::string* label) {
    if (!event_name_valid(event))
        throw std::invalid_argument("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    // Filled only when the first window passes the checks, so the payload is serialised at most
    // once and never when no window gets it.
    std::optional<std::string> text;
    auto deliver = [&](Window& w) {
        // Only the document that listened, and only while its address may listen.
        std::uint64_t page = w.page_id();
        if (!listeners_.listening(w.label(), page, event) || !may_listen(w.label(), w.url())) return;
        if (!text) text = payload_json();
        w.deliver(BridgeEvent{event, *text}, page);
    };
    // For emit_to, an unknown label delivers nothing and reports nothing.
    if (label) {
        if (auto w = get_window(*label)) deliver(*w);
        return;
    }
    for (const auto& w : windows()) deliver(*w);
}

bool App::may_listen(const std::string& label, const std::string& page_url) const {
    auto page = net::try_parse_url(page_url);
    if (!page || !ctx_.access_authority) return false;
    // Refused when the URL does not parse or no access authority is set. Otherwise the answer is
    // the negation of the authority's check of `plugin:event|listen` for this label and page.
    return !ctx_.access_authority->check_plugin_command("plugin:event|listen", label, *page, ctx_.is_local_page(*page));
}

void App::add_listener(const std::string& label, std::uint64_t page, const std::string& event, std::uint64_t handler) {
    // The event name is not checked here; emit_text checks names only when something is sent.
    listeners_.add(label, page, event, handler);
}

void App::remove_listener(const std::string& label, std::uint64_t page, const std::string& event,
                          std::uint64_t handler) {
    listeners_.remove(label, page, event, handler);
}

}  // namespace korvo::fw
