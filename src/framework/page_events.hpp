#pragma once
// Events for the pages: their names, and which document of each window
// listens for which (App::emit and App::emit_to deliver them, in page_events.cpp).
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace korvo::fw {

// Event names: letters, digits, '-', '/', ':' and '_', not empty.
bool event_name_valid(const std::string& name);

// The listeners the documents registered through the bridge (the event
// plug-in's listen and unlisten), by window label. They belong to the
// document that registered them: once a window shows another document
// (Window::page_id), the ones of the last are gone. Any thread.
class PageListeners {
public:
    void add(const std::string& label, std::uint64_t page, const std::string& event, std::uint64_t handler);
    void remove(const std::string& label, std::uint64_t page, const std::string& event, std::uint64_t handler);
    // Whether the document `page` of window `label` listens for `event`.
    bool listening(const std::string& label, std::uint64_t page, const std::string& event) const;

private:
    struct Document {
        std::uint64_t page = 0;
        std::set<std::pair<std::string, std::uint64_t>> handlers;  // event, handler id
    };
    mutable std::mutex m_;
    std::map<std::string, Document> windows_;
};

}  // namespace korvo::fw
