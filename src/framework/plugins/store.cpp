/*
 * Keeps one Store per resolved path in stores_, shared by the program and every window, and lets
 * pages reach a store only through a resource id that belongs to one window. rid_of_ maps a path
 * and window to that window's id, and by_rid_ maps an id back to its store and owner; both change
 * together under m_. A page's load runs check_room, then open, then rid_for. Closing a page's
 * resource leads to release, which saves the store while another window still holds an id of it,
 * and otherwise forgets and closes it.
 */
#include "framework/plugins/store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "framework/app.hpp"

namespace korvo::fw {

namespace fs = std::filesystem;

void StorePlugin::init(App& app) {
    AppBoundPlugin::init(app);
    // When the platform gives no data folder, base_ stays empty and every later resolve throws.
    base_ = app.platform().data_dir(app.context().configuration.identifier);
}

fs::path StorePlugin::resolve(const std::string& file_name) const {
    // The name is joined as given; page names are checked by page_store_name_valid before they get
    // here, but the program's names are not.
    if (!base_) throw std::runtime_error("the application data folder cannot be determined");
    return *base_ / file_name;
}

std::shared_ptr<Store> StorePlugin::open(const std::string& file_name) {
    fs::path path = resolve(file_name);
    // The lock is held through load, so a second open of the same file waits and then gets the
    // same Store instead of loading the file twice.
    std::lock_guard lk(m_);
    auto it = stores_.find(path);
    if (it != stores_.end()) return it->second;
    App* app = this->app();
    auto timers = app ? app->runtime().timers() : nullptr;
    auto store = std::make_shared<Store>(
        path, std::chrono::milliseconds(100),
        [app](const json& change) {
            // Any exception from emit is swallowed, so a failing change event cannot break the
            // store that reports the change; without an app nothing is emitted.
            try {
                if (app) app->emit("store://change", change);
            } catch (...) {
            }
        },
        std::move(timers));
    store->load();
    // The store is recorded only after load returns, so a load that throws leaves nothing in
    // stores_.
    stores_.emplace(path, store);
    return store;
}

std::shared_ptr<Store> StorePlugin::forget(const fs::path& path) {
    std::lock_guard lk(m_);
    auto it = stores_.find(path);
    if (it == stores_.end()) return nullptr;
    auto store = it->second;
    stores_.erase(it);
    // Ids are keyed by path and window, so the whole map is walked to drop every window's id of
    // this path.
    for (auto r = rid_of_.begin(); r != rid_of_.end();) {
        if (r->first.first != path) {
            ++r;
            continue;
        }
        by_rid_.erase(r->second);
        // The id also leaves the application's resource table, and by_rid throws for it from now
        // on.
        if (app()) app()->resources().forget(r->second);
        r = rid_of_.erase(r);
    }
    return store;
}

void StorePlugin::close(const std::string& file_name) {
    if (auto store = forget(resolve(file_name))) store->close();
}

bool StorePlugin::close_rid(std::uint64_t rid) {
    std::shared_ptr<Store> store;
    {
        std::lock_guard lk(m_);
        auto it = by_rid_.find(rid);
        if (it == by_rid_.end()) return false;
        // The store is copied out and the lock is let go first, because forget takes m_ itself and
        // a std::mutex cannot be locked twice by one thread.
        store = it->second.store;
    }
    // forget answers null when another thread forgot the path in between; then there is nothing
    // left to close.
    if (auto closed = forget(store->path())) closed->close();
    return true;
}

void StorePlugin::save_all() {
    std::vector<std::shared_ptr<Store>> all;
    {
        std::lock_guard lk(m_);
        // The stores are listed under the lock and saved outside it, so slow writes do not hold m_
        // and one failed save does not stop the rest.
        for (auto& [_, s] : stores_) all.push_back(s);
    }
    for (auto& s : all) {
        try {
            s->save();
        } catch (const std::exception&) {
            // save() has logged it
        }
    }
}

void StorePlugin::on_exit(App&) { save_all(); }

bool page_store_name_valid(const std::string& name) {
    // The length 3 puts the NUL into the set of refused characters. "notes.json" passes; "", ".",
    // "..", "a/b" and "a\\b" do not.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::shared_ptr<Store> StorePlugin::by_rid(std::uint64_t rid, const std::string& caller_label) {
    std::lock_guard lk(m_);
    auto it = by_rid_.find(rid);
    // An unknown id and another window's id give the same error, so a page cannot learn which ids
    // other windows hold.
    if (it == by_rid_.end() || it->second.owner != caller_label) throw ResourceTable::invalid(rid);
    return it->second.store;
}

namespace {

// The pages' handle on a store in the application's resource table.
class PageStoreHandle : public Resource {
public:
    PageStoreHandle(StorePlugin& plugin, fs::path path) : plugin_(plugin), path_(std::move(path)) {}
    // rid is filled in by rid_for once the resource table has given it out, so close always hands
    // release the real id.
    void close() override { plugin_.release(rid, path_); }
    std::uint64_t rid = 0;

private:
    StorePlugin& plugin_;
    fs::path path_;
};

}  // namespace

// The caller must hold m_. Counts by walking every id: a window holding 128 ids is refused a
// 129th.
void StorePlugin::check_room_locked(const std::string& owner_label) const {
    std::size_t held = 0;
    for (const auto& [_, id] : by_rid_) held += id.owner == owner_label;
    if (held >= max_page_stores_per_window)
        throw std::runtime_error(fmt::format(
            "this window holds {} stores, the most a window may have open; close one (plugin:resources|close) before loading another",
            held));
}

void StorePlugin::check_room(const std::string& file_name, const std::string& owner_label) {
    fs::path path = resolve(file_name);
    std::lock_guard lk(m_);
    // An id this window already holds for the file takes no new room, so loading the same store
    // again never meets the bound.
    if (rid_of_.count({path, owner_label})) return;
    check_room_locked(owner_label);
}

std::uint64_t StorePlugin::rid_for(const std::shared_ptr<Store>& store, const std::string& owner_label) {
    std::lock_guard lk(m_);
    auto key = std::make_pair(store->path(), owner_label);
    if (auto it = rid_of_.find(key); it != rid_of_.end()) return it->second;
    // The room is checked again here because check_room let go of m_ before open; two loads of
    // different files could both have passed it.
    check_room_locked(owner_label);
    auto handle = std::make_shared<PageStoreHandle>(*this, store->path());
    std::uint64_t rid = app()->resources().add(handle, owner_label);
    handle->rid = rid;
    rid_of_[key] = rid;
    by_rid_[rid] = {store, owner_label};
    return rid;
}

void StorePlugin::release(std::uint64_t rid, const fs::path& path) {
    std::shared_ptr<Store> still_held;
    {
        std::lock_guard lk(m_);
        // The owner is taken from by_rid_ so that only this window's entry in rid_of_ is removed.
        if (auto it = by_rid_.find(rid); it != by_rid_.end()) {
            rid_of_.erase({path, it->second.owner});
            by_rid_.erase(it);
        }
        // Any entry left for the path belongs to another window, which still needs the store open.
        for (const auto& [key, _] : rid_of_)
            if (key.first == path) {
                if (auto s = stores_.find(path); s != stores_.end()) still_held = s->second;
                break;
            }
    }
    if (still_held) {
        try {
            still_held->save();
        } catch (const std::exception&) {
            // save() has logged it
        }
        return;
    }
    // Closed as the program closes a store: what is pending is written, its
    // auto-save ends, and the next open loads the file again.
    if (auto store = forget(path)) store->close();
}

namespace {

// Loading and saving touch the disk, so every store command runs as a task.
const CommandHandlers<StorePlugin> store_commands = {
    {"load", RunsOn::task,
     [](StorePlugin& p, const InvokeCall& call) {
         std::string name = arg_text(call, "path");
         if (!page_store_name_valid(name))
             throw std::runtime_error("the store `" + shown(name) + "` must be a file name in the application's data folder");
         if (name.size() > max_page_store_name_bytes)
             throw std::runtime_error(fmt::format("the store name `{}` is {} bytes long; a store's name may have at most {}",
                                                  shown(name), name.size(), max_page_store_name_bytes));
         // Refused before the file is opened, so a refused load leaves nothing open.
         p.check_room(name, call.window_label);
         // Returns the same id on a repeated load, since rid_for finds the existing one.
         call.resolve(json(p.rid_for(p.open(name), call.window_label)));
     }},
    {"get", RunsOn::task,
     [](StorePlugin& p, const InvokeCall& call) {
         auto rid = arg_unsigned(call, "rid");
         auto key = arg_text(call, "key");
         auto value = p.by_rid(rid, call.window_label)->get(key);
         // The flag tells a stored null from a missing key: [null, true] against [null, false].
         call.resolve(json::array({value ? *value : json(), value.has_value()}));
     }},
    {"set", RunsOn::task,
     [](StorePlugin& p, const InvokeCall& call) {
         auto rid = arg_unsigned(call, "rid");
         auto key = arg_text(call, "key");
         auto value = arg_value(call, "value");
         p.by_rid(rid, call.window_label)->set(key, std::move(value));
         call.resolve(json());
     }},
    {"delete", RunsOn::task,
     [](StorePlugin& p, const InvokeCall& call) {
         auto rid = arg_unsigned(call, "rid");
         auto key = arg_text(call, "key");
         call.resolve(json(p.by_rid(rid, call.window_label)->remove(key)));
     }},
    {"save", RunsOn::task,
     [](StorePlugin& p, const InvokeCall& call) {
         p.by_rid(arg_unsigned(call, "rid"), call.window_label)->save();
         call.resolve(json());
     }},
};

}  // namespace

bool StorePlugin::invoke(const std::string& command, InvokeCall& call) {
    return store_commands.run(command, *this, call);
}

std::shared_ptr<Store> open_store(App& app, const std::string& file_name) {
    auto plugin = app.try_state<StorePlugin>();
    // No store plug-in and any exception from open, such as a missing data folder, both give null.
    if (!plugin) return nullptr;
    try {
        return plugin->open(file_name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<std::string> store_text(App& app, const std::string& file_name, const std::string& key) {
    auto store = open_store(app, file_name);
    if (!store) return std::nullopt;
    auto v = store->get(key);
    // Any value that is not a JSON string, a number included, answers none rather than being
    // converted.
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace korvo::fw
