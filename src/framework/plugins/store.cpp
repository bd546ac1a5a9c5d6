#include "framework/plugins/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "net/file_writer.hpp"

namespace korvo::fw {

namespace fs = std::filesystem;

namespace {

// Writes `text` to `path` atomically with mode 0600.
void write_atomically(const fs::path& path, const std::string& text) {
    net::AtomicFileWriter out(path, 0600);
    out.write(text.data(), text.size());
    out.commit();
}

}  // namespace

Store::Store(fs::path path, std::chrono::milliseconds auto_save, std::function<void(const json&)> on_change)
    : path_(std::move(path)), delay_(auto_save), on_change_(std::move(on_change)) {}

Store::~Store() {
    std::lock_guard lk(m_);
    stopping_ = true;
    cv_.notify_all();
}

void Store::load() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;  // missing or unreadable: an empty store
    std::stringstream ss;
    ss << in.rdbuf();
    in.close();
    json v = json::parse(ss.str(), nullptr, false);
    std::lock_guard lk(m_);
    if (v.is_object()) {
        map_ = std::move(v);
        return;
    }
    // Keep what was there for the user to recover, then start empty.
    map_ = json::object();
    std::error_code ec;
    fs::path aside = path_;
    aside += ".corrupt";
    fs::rename(path_, aside, ec);
    log().warn("the store {} could not be read and was moved aside", path_.filename().string());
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
        std::lock_guard lk(m_);
        due_.reset();
        text = map_.dump(2, ' ', false, json::error_handler_t::replace);
    }
    std::error_code ec;
    fs::path dir = path_.parent_path();
    bool existed = fs::exists(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
    if (!existed) ::chmod(dir.c_str(), 0700);
    write_atomically(path_, text);
}

void Store::schedule_save() {
    std::lock_guard lk(m_);
    due_ = std::chrono::steady_clock::now() + delay_;
    if (!saver_started_) {
        saver_started_ = true;
        std::weak_ptr<Store> weak = weak_from_this();
        std::thread([weak] {
            if (auto self = weak.lock()) self->saver_loop();
        }).detach();
    }
    cv_.notify_all();
}

void Store::saver_loop() {
    std::unique_lock lk(m_);
    while (!stopping_) {
        if (!due_) {
            cv_.wait(lk);
            continue;
        }
        auto when = *due_;
        if (cv_.wait_until(lk, when, [&] { return stopping_ || !due_ || *due_ != when; })) continue;
        lk.unlock();
        try {
            save();
        } catch (const std::exception& e) {
            log().error("auto-save of {} failed: {}", path_.filename().string(), e.what());
        }
        lk.lock();
    }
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
    auto store = std::make_shared<Store>(path, std::chrono::milliseconds(100), [app](const json& change) {
        try {
            if (app) app->emit("store://change", change);
        } catch (...) {
        }
    });
    store->load();
    stores_.emplace(path, store);
    return store;
}

void StorePlugin::close(const std::string& file_name) {
    fs::path path = resolve(file_name);
    std::lock_guard lk(m_);
    stores_.erase(path);
    if (auto it = rid_of_.find(path); it != rid_of_.end()) {
        by_rid_.erase(it->second);
        if (app_) app_->resources().forget(it->second);
        rid_of_.erase(it);
    }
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
        } catch (const std::exception& e) {
            log().error("saving {} failed: {}", s->path().filename().string(), e.what());
        }
    }
}

void StorePlugin::on_exit(App&) { save_all(); }

bool page_store_name_valid(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::shared_ptr<Store> StorePlugin::by_rid(std::uint64_t rid) {
    std::lock_guard lk(m_);
    auto it = by_rid_.find(rid);
    if (it == by_rid_.end()) throw std::runtime_error("resource id " + std::to_string(rid) + " is invalid");
    return it->second;
}

namespace {

// The pages' handle on a store in the application's resource table.
class PageStoreHandle : public Resource {
public:
    PageStoreHandle(StorePlugin& plugin, fs::path path) : plugin_(plugin), path_(std::move(path)) {}
    void close() override { plugin_.release(path_); }

private:
    StorePlugin& plugin_;
    fs::path path_;
};

}  // namespace

std::uint64_t StorePlugin::rid_for(const std::shared_ptr<Store>& store) {
    std::lock_guard lk(m_);
    if (auto it = rid_of_.find(store->path()); it != rid_of_.end()) return it->second;
    std::uint64_t rid = app_->resources().add(std::make_shared<PageStoreHandle>(*this, store->path()));
    rid_of_[store->path()] = rid;
    by_rid_[rid] = store;
    return rid;
}

void StorePlugin::release(const fs::path& path) {
    std::shared_ptr<Store> store;
    {
        std::lock_guard lk(m_);
        auto it = rid_of_.find(path);
        if (it == rid_of_.end()) return;
        store = by_rid_[it->second];
        by_rid_.erase(it->second);
        rid_of_.erase(it);
    }
    // The store stays open for the program; what the pages set is written now.
    if (store) store->save();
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
                call.resolve(json(rid_for(open(name))));
            } else if (command == "get") {
                auto rid = arg_unsigned(call, "rid");
                auto key = arg_text(call, "key");
                auto value = by_rid(rid)->get(key);
                call.resolve(json::array({value ? *value : json(), value.has_value()}));
            } else if (command == "set") {
                auto rid = arg_unsigned(call, "rid");
                auto key = arg_text(call, "key");
                auto value = arg_value(call, "value");
                by_rid(rid)->set(key, std::move(value));
                call.resolve(json());
            } else if (command == "delete") {
                auto rid = arg_unsigned(call, "rid");
                auto key = arg_text(call, "key");
                call.resolve(json(by_rid(rid)->remove(key)));
            } else {
                by_rid(arg_unsigned(call, "rid"))->save();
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
