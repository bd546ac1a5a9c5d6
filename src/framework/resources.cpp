/*
 * Keeps the resources that pages make, each under a number drawn from a counter, with its owner
 * window's label and, optionally, the document it was made for. All map access is under m_.
 * Resources are closed after they leave the map and the lock is dropped. close passes a failing
 * close on to its caller, while release and release_documents ignore such failures.
 */
#include "framework/resources.hpp"

namespace korvo::fw {

std::runtime_error ResourceTable::invalid(std::uint64_t rid) {
    return std::runtime_error("resource id " + std::to_string(rid) + " is invalid");
}

std::runtime_error ResourceTable::gone() {
    return std::runtime_error("the page that made this call is gone; nothing was made for it");
}

void ResourceTable::check_document(const std::string& label, std::uint64_t document) const {
    // Without a `showing_` check installed, any document is accepted.
    if (showing_ && !showing_(label, document)) throw gone();
}

std::uint64_t ResourceTable::add(std::shared_ptr<Resource> resource, std::string owner_label,
                                 std::optional<std::uint64_t> document) {
    std::lock_guard lk(m_);
    // Checked under the lock: a window that shows another document first
    // changes its page_id, then releases what its documents made here, so a
    // resource either meets that release or is refused.
    if (document) check_document(owner_label, *document);
    // Ids come from an ever-growing counter, so a closed id is not handed out again.
    std::uint64_t rid = next_++;
    entries_.emplace(rid, Entry{std::move(resource), std::move(owner_label), document});
    return rid;
}

std::shared_ptr<Resource> ResourceTable::get(std::uint64_t rid, const std::string& caller_label) const {
    std::lock_guard lk(m_);
    auto it = entries_.find(rid);
    // An empty owner lets any window use the resource; otherwise only the owner may. An unknown id
    // and another window's id give the same error.
    if (it == entries_.end() || (!it->second.owner.empty() && it->second.owner != caller_label)) throw invalid(rid);
    return it->second.resource;
}

void ResourceTable::close(std::uint64_t rid, const std::string& caller_label) {
    std::shared_ptr<Resource> r;
    {
        std::lock_guard lk(m_);
        auto it = entries_.find(rid);
        if (it == entries_.end() || (!it->second.owner.empty() && it->second.owner != caller_label)) throw invalid(rid);
        // Taken out under the lock but closed after it, so a slow close does not hold m_; an
        // exception from close reaches the caller after the entry is already gone.
        r = std::move(it->second.resource);
        entries_.erase(it);
    }
    r->close();
}

void ResourceTable::forget(std::uint64_t rid) {
    std::lock_guard lk(m_);
    // Drops the entry without closing the resource.
    entries_.erase(rid);
}

void ResourceTable::close_all(std::vector<std::shared_ptr<Resource>>& taken) {
    for (auto& r : taken) {
        // Failures are ignored so that one bad resource does not stop the rest from closing.
        try {
            r->close();
        } catch (...) {
            // what could not be closed cleanly is still let go
        }
    }
    taken.clear();
}

void ResourceTable::release(std::uint64_t rid) {
    std::vector<std::shared_ptr<Resource>> taken;
    {
        std::lock_guard lk(m_);
        auto it = entries_.find(rid);
        // An unknown id is ignored, so releasing twice is harmless.
        if (it == entries_.end()) return;
        taken.push_back(std::move(it->second.resource));
        entries_.erase(it);
    }
    close_all(taken);
}

void ResourceTable::release_documents(const std::string& label, std::optional<std::uint64_t> keep) {
    std::vector<std::shared_ptr<Resource>> taken;
    {
        std::lock_guard lk(m_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            const Entry& e = it->second;
            // Only entries tied to a document of this window are released, and `keep` is spared.
            // With keep 5, documents 3 and 4 go and 5 stays; with no keep, every document entry of
            // the label goes.
            if (e.owner == label && e.document && e.document != keep) {
                taken.push_back(std::move(it->second.resource));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    close_all(taken);
}

std::size_t ResourceTable::size() const {
    std::lock_guard lk(m_);
    return entries_.size();
}

}  // namespace korvo::fw
