#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvo::fw {

// Something a page holds by number (a store, an open file, an image).
class Resource {
public:
    virtual ~Resource() = default;
    // Called once when the resource is released; the owner's own road for
    // letting it go (a store forgets the page's handle, a file is closed).
    virtual void close() {}
};

// The resources pages hold, by resource id ("rid"). Ids are never reused in
// a run. A resource added with an owner window is only reachable from pages
// of that window; one without an owner from every page. One added with the
// document that made it (the window's page_id then) lasts as long as that
// document: release_documents takes it out once the window shows another,
// and a document that is gone by the time it adds one (a call that was
// still running) is refused and keeps nothing.
class ResourceTable {
public:
    // Whether window `label` shows the document `document` now. Any thread.
    using DocumentShowing = std::function<bool(const std::string& label, std::uint64_t document)>;
    // Without `showing`, every document counts as shown.
    explicit ResourceTable(DocumentShowing showing = nullptr) : showing_(std::move(showing)) {}

    // Throws gone() for a document that is no longer shown; stores nothing then.
    std::uint64_t add(std::shared_ptr<Resource> resource, std::string owner_label = {},
                      std::optional<std::uint64_t> document = std::nullopt);
    // Throws gone() unless window `label` still shows `document`: for a
    // command to ask before it makes something, after it waited.
    void check_document(const std::string& label, std::uint64_t document) const;
    static std::runtime_error gone();

    // Throw std::runtime_error "resource id {rid} is invalid" for an id that
    // is unknown, released, or another window's.
    std::shared_ptr<Resource> get(std::uint64_t rid, const std::string& caller_label) const;
    template <class T>
    std::shared_ptr<T> get_as(std::uint64_t rid, const std::string& caller_label) const {
        auto r = std::dynamic_pointer_cast<T>(get(rid, caller_label));
        if (!r) throw invalid(rid);
        return r;
    }
    // Takes the resource out of the table and closes it.
    void close(std::uint64_t rid, const std::string& caller_label);
    // Takes it out without closing it (its owner lets it go by itself).
    void forget(std::uint64_t rid);
    // Takes it out and closes it, whoever holds it; nothing for an unknown id.
    void release(std::uint64_t rid);
    // Takes out and closes what the documents of window `label` made, except
    // the document `keep` (the one it shows now); without `keep`, all of them
    // (the window is gone). Any thread.
    void release_documents(const std::string& label, std::optional<std::uint64_t> keep);
    // How many resources are held.
    std::size_t size() const;

    static std::runtime_error invalid(std::uint64_t rid);

private:
    struct Entry {
        std::shared_ptr<Resource> resource;
        std::string owner;
        std::optional<std::uint64_t> document;
    };
    // Closes what was taken out, outside the lock: closing may take other
    // resources out in turn (a menu, the entries it made).
    static void close_all(std::vector<std::shared_ptr<Resource>>& taken);
    DocumentShowing showing_;
    mutable std::mutex m_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 1;
};

}  // namespace korvo::fw
