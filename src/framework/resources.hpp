#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace korvo::fw {

// Something a page made and holds by a resource id (an open file, a request,
// an image). Released when its page closes it or the application ends.
class Resource {
public:
    virtual ~Resource() = default;
};

// The resources of the pages, by id. A resource belongs to the window whose
// page made it: the pages of other windows cannot use or close it, and to
// them its id is as unknown as one never given out.
class ResourceTable {
public:
    std::uint64_t add(const std::string& window, std::shared_ptr<Resource> resource) {
        std::lock_guard lk(m_);
        std::uint64_t rid = next_++;
        items_[rid] = {window, std::move(resource)};
        return rid;
    }

    // The resource of `window` with this id, as a T. Throws
    // std::runtime_error "resource id {rid} is invalid" for an id that is not
    // the window's or names another kind of resource.
    template <class T>
    std::shared_ptr<T> get(const std::string& window, std::uint64_t rid) const {
        std::lock_guard lk(m_);
        auto it = items_.find(rid);
        if (it != items_.end() && it->second.window == window)
            if (auto r = std::dynamic_pointer_cast<T>(it->second.resource)) return r;
        throw invalid(rid);
    }

    // Forgets the resource; it ends when its last user lets go. Throws like get().
    void close(const std::string& window, std::uint64_t rid) {
        std::shared_ptr<Resource> gone;
        std::lock_guard lk(m_);
        auto it = items_.find(rid);
        if (it == items_.end() || it->second.window != window) throw invalid(rid);
        gone = std::move(it->second.resource);
        items_.erase(it);
    }

    static std::runtime_error invalid(std::uint64_t rid) {
        return std::runtime_error("resource id " + std::to_string(rid) + " is invalid");
    }

private:
    struct Item {
        std::string window;
        std::shared_ptr<Resource> resource;
    };
    mutable std::mutex m_;
    std::map<std::uint64_t, Item> items_;
    std::uint64_t next_ = 1;
};

}  // namespace korvo::fw
