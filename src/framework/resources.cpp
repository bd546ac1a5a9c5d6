#include "framework/resources.hpp"

namespace korvo::fw {

std::runtime_error ResourceTable::invalid(std::uint64_t rid) {
    return std::runtime_error("resource id " + std::to_string(rid) + " is invalid");
}

std::uint64_t ResourceTable::add(std::shared_ptr<Resource> resource, std::string owner_label,
                                 std::optional<std::uint64_t> document) {
    std::lock_guard lk(m_);
    std::uint64_t rid = next_++;
    if (auto s = showing_.find(owner_label); document && s != showing_.end() && *document < s->second) return rid;
    entries_.emplace(rid, Entry{std::move(resource), std::move(owner_label), document});
    return rid;
}

std::shared_ptr<Resource> ResourceTable::get(std::uint64_t rid, const std::string& caller_label) const {
    std::lock_guard lk(m_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || (!it->second.owner.empty() && it->second.owner != caller_label)) throw invalid(rid);
    return it->second.resource;
}

void ResourceTable::close(std::uint64_t rid, const std::string& caller_label) {
    std::shared_ptr<Resource> r;
    {
        std::lock_guard lk(m_);
        auto it = entries_.find(rid);
        if (it == entries_.end() || (!it->second.owner.empty() && it->second.owner != caller_label)) throw invalid(rid);
        r = std::move(it->second.resource);
        entries_.erase(it);
    }
    r->close();
}

void ResourceTable::forget(std::uint64_t rid) {
    std::lock_guard lk(m_);
    entries_.erase(rid);
}

void ResourceTable::close_all(std::vector<std::shared_ptr<Resource>>& taken) {
    for (auto& r : taken) {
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
        // A window made again under the label counts its documents anew.
        if (keep) showing_[label] = *keep;
        else showing_.erase(label);
        for (auto it = entries_.begin(); it != entries_.end();) {
            const Entry& e = it->second;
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
