#include "framework/plugins/store.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "base/file_writer.hpp"
#include "base/sys.hpp"

namespace korvo::fw {

namespace fs = std::filesystem;

namespace {

// Writes `text` to `path` atomically with mode 0600.
void write_atomically(const fs::path& path, const std::string& text) {
    base::AtomicFileWriter out(path, 0600);
    out.write(text.data(), text.size());
    out.commit();
}

}  // namespace

// The auto-save's timer, shared by the store and its thread, so the thread
// needs only a weak reference to the store itself.
struct Store::AutoSave {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::chrono::steady_clock::time_point> due;
    bool started = false;
    bool stopping = false;
};

Store::Store(fs::path path, std::chrono::milliseconds auto_save, std::function<void(const json&)> on_change,
             std::shared_ptr<Clock> clock)
    : path_(std::move(path)),
      delay_(auto_save),
      clock_(std::move(clock)),
      on_change_(std::move(on_change)),
      auto_save_(std::make_shared<AutoSave>()) {}

Store::~Store() {
    bool pending;
    {
        std::lock_guard lk(auto_save_->m);
        pending = auto_save_->due.has_value() && !auto_save_->stopping;
        auto_save_->stopping = true;
        auto_save_->cv.notify_all();
    }
    if (pending) {
        try {
            save();
        } catch (const std::exception&) {
            // save() has logged it
        }
    }
}

namespace {

// "YYYYMMDDTHHMMSSZ" of the present time.
std::string utc_stamp() { return base::sys::utc_time_text(std::time(nullptr), "%Y%m%dT%H%M%SZ"); }

// The whole file, or the system's reason it cannot be read; none when it does
// not exist.
std::optional<std::string> read_store_file(const fs::path& path, std::string& text) {
    namespace sys = base::sys;
    try {
        sys::File f = sys::File::open_read(path);
        char buf[65536];
        for (std::uint64_t at = 0;;) {
            std::size_t n = f.read_at(at, buf, sizeof buf);
            if (n == 0) break;
            text.append(buf, n);
            at += n;
        }
        return std::string();
    } catch (const sys::OsError& e) {
        if (e.code == sys::error_not_found) return std::nullopt;
        return std::string(e.what());
    }
}

}  // namespace

std::optional<json> read_store_text(std::string_view text) {
    json v = parse_json(text);
    if (!v.is_object()) return std::nullopt;
    return v;
}

void Store::load() {
    base::remove_stale_temporaries(path_);
    std::string text;
    auto read = read_store_file(path_, text);
    if (!read) return;  // no file yet: an empty store
    std::string fault = *read;
    if (fault.empty()) {
        if (auto map = read_store_text(text)) {
            std::lock_guard lk(m_);
            map_ = std::move(*map);
            return;
        }
        fault = "it is not a JSON object within the nesting bound";
    }
    // Keep what was there for the user to recover, under a name of its own,
    // then start empty. A file that cannot be moved aside is never written over.
    std::lock_guard lk(m_);
    map_ = json::object();
    std::string base = path_.filename().string() + ".corrupt-" + utc_stamp();
    fs::path aside = path_.parent_path() / base;
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = path_.parent_path() / (base + "-" + std::to_string(n));
    fs::rename(path_, aside, ec);
    if (ec) {
        refused_ = "the store " + path_.filename().string() + " is damaged and could not be moved aside (" + ec.message() +
                   "); it is left as it is and not written over";
        log().error("the store {} could not be read ({}) and could not be moved aside: {}; it will not be saved",
                    path_.filename().string(), fault, ec.message());
        return;
    }
    log().warn("the store {} could not be read ({}) and was moved aside as {}", path_.filename().string(), fault,
               aside.filename().string());
}

std::optional<json> Store::get(const std::string& key) const {
    std::lock_guard lk(m_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return *it;
}

bool Store::has(const std::string& key) const {
    std::lock_guard lk(m_);
    return map_.contains(key);
}

void Store::set(const std::string& key, json value) {
    json change = {{"path", path_.string()}, {"key", key}, {"value", value}, {"exists", true}};
    {
        std::lock_guard lk(m_);
        map_[key] = std::move(value);
    }
    schedule_save();
    if (on_change_) on_change_(change);
}

bool Store::remove(const std::string& key) {
    bool existed;
    {
        std::lock_guard lk(m_);
        existed = map_.erase(key) > 0;
    }
    if (existed) {
        schedule_save();
        if (on_change_) on_change_({{"path", path_.string()}, {"key", key}, {"value", nullptr}, {"exists", false}});
    }
    return existed;
}

void Store::clear() {
    {
        std::lock_guard lk(m_);
        map_ = json::object();
    }
    schedule_save();
}

json Store::entries() const {
    std::lock_guard lk(m_);
    return map_;
}

std::size_t Store::length() const {
    std::lock_guard lk(m_);
    return map_.size();
}

void Store::save() {
    std::lock_guard writer(save_m_);
    std::string text;
    {
        std::lock_guard lk(auto_save_->m);
        auto_save_->due.reset();
    }
    try {
        {
            std::lock_guard lk(m_);
            if (refused_) throw std::runtime_error(*refused_);
            text = map_.dump(2, ' ', false, json::error_handler_t::replace);
        }
        std::error_code ec;
        fs::path dir = path_.parent_path();
        bool existed = fs::exists(dir, ec);
        fs::create_directories(dir, ec);
        if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
        if (!existed) {
            try {
                base::sys::set_path_mode(dir, 0700);
            } catch (const base::sys::OsError&) {
            }
        }
        write_atomically(path_, text);
    } catch (const std::exception& e) {
        log().error("saving {} failed: {}", path_.filename().string(), e.what());
        throw;
    }
}

void Store::close() {
    bool pending;
    {
        std::lock_guard lk(auto_save_->m);
        pending = auto_save_->due.has_value() && !auto_save_->stopping;
        auto_save_->stopping = true;
        auto_save_->cv.notify_all();
    }
    if (pending) save();
}

void Store::schedule_save() {
    auto timer = auto_save_;
    std::lock_guard lk(timer->m);
    if (timer->stopping) return;  // closed: only an explicit save writes
    timer->due = clock_->now() + delay_;
    if (!timer->started) {
        timer->started = true;
        std::thread([timer, clock = clock_, weak = weak_from_this()] {
            std::unique_lock lk(timer->m);
            while (!timer->stopping) {
                if (!timer->due) {
                    timer->cv.wait(lk);
                    continue;
                }
                // Sleep until the time due, then look again: a later change
                // has moved it on, a save or close has taken it away.
                if (auto left = *timer->due - clock->now(); left > std::chrono::steady_clock::duration::zero()) {
                    lk.unlock();
                    try {
                        clock->sleep_for(std::chrono::ceil<Millis>(left));
                    } catch (const std::exception&) {
                        // a clock that refuses to sleep ends the auto-save
                        return;
                    }
                    lk.lock();
                    continue;
                }
                lk.unlock();
                {
                    auto self = weak.lock();
                    if (!self) return;
                    try {
                        self->save();
                    } catch (const std::exception&) {
                        // save() has logged it; the next change tries again
                    }
                }  // the last holder may be this thread: the store ends here
                lk.lock();
            }
        }).detach();
    }
    timer->cv.notify_all();
}

void StorePlugin::init(App& app) {
    app_ = &app;
    base_ = app.platform().data_dir(app.context().configuration.identifier);
}

fs::path StorePlugin::resolve(const std::string& file_name) const {
    if (!base_) throw std::runtime_error("the application data folder cannot be determined");
    return *base_ / file_name;
}

std::shared_ptr<Store> StorePlugin::open(const std::string& file_name) {
    fs::path path = resolve(file_name);
    std::lock_guard lk(m_);
    auto it = stores_.find(path);
    if (it != stores_.end()) return it->second;
    App* app = app_;
    auto clock = app ? app->runtime().shared_clock() : std::make_shared<Clock>();
    auto store = std::make_shared<Store>(
        path, std::chrono::milliseconds(100),
        [app](const json& change) {
            try {
                if (app) app->emit("store://change", change);
            } catch (...) {
            }
        },
        std::move(clock));
    store->load();
    stores_.emplace(path, store);
    return store;
}

std::shared_ptr<Store> StorePlugin::forget(const fs::path& path) {
    std::lock_guard lk(m_);
    auto it = stores_.find(path);
    if (it == stores_.end()) return nullptr;
    auto store = it->second;
    stores_.erase(it);
    for (auto r = rid_of_.begin(); r != rid_of_.end();) {
        if (r->first.first != path) {
            ++r;
            continue;
        }
        by_rid_.erase(r->second);
        if (app_) app_->resources().forget(r->second);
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
        store = it->second.store;
    }
    if (auto closed = forget(store->path())) closed->close();
    return true;
}

void StorePlugin::save_all() {
    std::vector<std::shared_ptr<Store>> all;
    {
        std::lock_guard lk(m_);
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
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::shared_ptr<Store> StorePlugin::by_rid(std::uint64_t rid, const std::string& caller_label) {
    std::lock_guard lk(m_);
    auto it = by_rid_.find(rid);
    if (it == by_rid_.end() || it->second.owner != caller_label) throw ResourceTable::invalid(rid);
    return it->second.store;
}

namespace {

// The pages' handle on a store in the application's resource table.
class PageStoreHandle : public Resource {
public:
    PageStoreHandle(StorePlugin& plugin, fs::path path) : plugin_(plugin), path_(std::move(path)) {}
    void close() override { plugin_.release(rid, path_); }
    std::uint64_t rid = 0;

private:
    StorePlugin& plugin_;
    fs::path path_;
};

}  // namespace

std::uint64_t StorePlugin::rid_for(const std::shared_ptr<Store>& store, const std::string& owner_label) {
    std::lock_guard lk(m_);
    auto key = std::make_pair(store->path(), owner_label);
    if (auto it = rid_of_.find(key); it != rid_of_.end()) return it->second;
    auto handle = std::make_shared<PageStoreHandle>(*this, store->path());
    std::uint64_t rid = app_->resources().add(handle, owner_label);
    handle->rid = rid;
    rid_of_[key] = rid;
    by_rid_[rid] = {store, owner_label};
    return rid;
}

void StorePlugin::release(std::uint64_t rid, const fs::path& path) {
    std::shared_ptr<Store> still_held;
    {
        std::lock_guard lk(m_);
        if (auto it = by_rid_.find(rid); it != by_rid_.end()) {
            rid_of_.erase({path, it->second.owner});
            by_rid_.erase(it);
        }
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

bool StorePlugin::invoke(const std::string& command, InvokeCall& call) {
    static const char* const known[] = {"load", "get", "set", "delete", "save"};
    if (std::find(std::begin(known), std::end(known), command) == std::end(known)) return false;
    // Loading and saving touch the disk, so every store command runs as a task.
    call.app->runtime().spawn([this, command, call]() {
        try {
            if (command == "load") {
                std::string name = arg_text(call, "path");
                if (!page_store_name_valid(name))
                    throw std::runtime_error("the store `" + name + "` must be a file name in the application's data folder");
                call.resolve(json(rid_for(open(name), call.window_label)));
            } else if (command == "get") {
                auto rid = arg_unsigned(call, "rid");
                auto key = arg_text(call, "key");
                auto value = by_rid(rid, call.window_label)->get(key);
                call.resolve(json::array({value ? *value : json(), value.has_value()}));
            } else if (command == "set") {
                auto rid = arg_unsigned(call, "rid");
                auto key = arg_text(call, "key");
                auto value = arg_value(call, "value");
                by_rid(rid, call.window_label)->set(key, std::move(value));
                call.resolve(json());
            } else if (command == "delete") {
                auto rid = arg_unsigned(call, "rid");
                auto key = arg_text(call, "key");
                call.resolve(json(by_rid(rid, call.window_label)->remove(key)));
            } else {
                by_rid(arg_unsigned(call, "rid"), call.window_label)->save();
                call.resolve(json());
            }
        } catch (const std::exception& e) {
            call.reject(e.what());
        }
    });
    return true;
}

std::shared_ptr<Store> open_store(App& app, const std::string& file_name) {
    auto plugin = app.try_state<StorePlugin>();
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
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace korvo::fw
