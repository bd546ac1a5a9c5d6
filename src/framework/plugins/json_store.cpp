#include "framework/plugins/json_store.hpp"

#include <ctime>

#include "framework/log.hpp"
#include "framework/plugins/auto_save.hpp"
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

// The timers of stores made without the runtime's.
std::shared_ptr<Timers> process_timers() {
    static const auto timers = std::make_shared<Timers>(std::make_shared<Clock>());
    return timers;
}

}  // namespace

Store::Store(fs::path path, std::chrono::milliseconds auto_save, std::function<void(const json&)> on_change,
             std::shared_ptr<Timers> timers)
    : path_(std::move(path)),
      delay_(auto_save),
      on_change_(std::move(on_change)),
      auto_save_(std::make_unique<AutoSaveTimer>(timers ? std::move(timers) : process_timers())) {}

Store::~Store() {
    if (auto_save_->stop()) {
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

// The whole file, or the reason it cannot be taken as a store: the system's
// error, not a regular file, larger than the bound. None when it does not
// exist. The kind is looked at before the file is opened, so that a FIFO or a
// device in its place is never waited on, and again on what was opened.
std::optional<std::string> read_store_file(const fs::path& path, std::string& text) {
    namespace sys = base::sys;
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) return std::nullopt;
    if (!ec && st.type() != fs::file_type::regular) return std::string("it is not a regular file");
    try {
        sys::File f = sys::File::open_read(path);
        if (std::uint64_t size = f.size(); size > max_store_file_bytes)
            return "it holds " + std::to_string(size) + " bytes, more than the " + std::to_string(max_store_file_bytes) +
                   " a store file may hold";
        char buf[65536];
        for (std::uint64_t at = 0;;) {
            std::size_t n = f.read_at(at, buf, sizeof buf);
            if (n == 0) break;
            text.append(buf, n);
            at += n;
            // It grew while it was read.
            if (at > max_store_file_bytes) return std::string("it grew past the bound of a store file while it was read");
        }
        return std::string();
    } catch (const sys::OsError& e) {
        if (e.code == sys::error_not_found) return std::nullopt;
        if (e.code == sys::error_not_regular || e.code == sys::error_is_directory)
            return std::string("it is not a regular file");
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
    auto_save_->cancel();
    try {
        {
            std::lock_guard lk(m_);
            if (refused_) throw std::runtime_error(*refused_);
            text = map_.dump(2, ' ', false, json::error_handler_t::replace);
        }
        // A file past the bound would be taken for a damaged one when it is read again.
        if (text.size() > max_store_file_bytes)
            throw std::runtime_error("the store " + path_.filename().string() + " would hold " + std::to_string(text.size()) +
                                     " bytes, more than the " + std::to_string(max_store_file_bytes) +
                                     " a store file may hold; it was not saved");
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
    if (auto_save_->stop()) save();
}

void Store::schedule_save() {
    auto_save_->schedule(delay_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;  // gone: its destructor wrote what was pending
        try {
            self->save();
        } catch (const std::exception&) {
            // save() has logged it; the next change tries again
        }
        // The last holder may be this timer: the store ends here.
    });
}

}  // namespace korvo::fw
