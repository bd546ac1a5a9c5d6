#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/runtime.hpp"
#include "net/json.hpp"

namespace korvo::fw {

class AutoSaveTimer;

// The most bytes a store file may hold. A larger one is damaged (as one that
// is not a regular file is), and a save that would write more is refused.
inline constexpr std::uint64_t max_store_file_bytes = std::uint64_t(64) << 20;

// One JSON store file, held in memory for the whole run and shared by every
// opener. Saves are atomic: a temporary file beside the store is written,
// flushed and renamed over it; the folder is 0700 and the file 0600. A change
// is saved by itself after the auto-save delay; the auto-save holds the store
// only weakly, so a store nobody holds any more is destroyed (saving what is
// still pending).
class Store : public std::enable_shared_from_this<Store> {
public:
    // The auto-save writes `auto_save` after the last change, on `timers`
    // (none: timers of the process on the system's clock, shared by every
    // store made so).
    Store(std::filesystem::path path, std::chrono::milliseconds auto_save, std::function<void(const json&)> on_change,
          std::shared_ptr<Timers> timers = nullptr);
    ~Store();

    const std::filesystem::path& path() const { return path_; }

    std::optional<json> get(const std::string& key) const;
    bool has(const std::string& key) const;
    void set(const std::string& key, json value);
    // True when the key existed.
    bool remove(const std::string& key);
    json entries() const;  // the whole map as a JSON object
    std::size_t length() const;

    // Writes the whole map now and cancels a pending auto-save. Logs and
    // throws std::runtime_error with the reason; a store whose damaged file
    // could not be moved aside refuses every save rather than write over it,
    // and one whose text would be larger than max_store_file_bytes is not
    // written.
    void save();

    // Reads the file. A missing one gives an empty store. One that cannot be
    // read, is not a regular file (a FIFO or a device is never waited on), is
    // larger than max_store_file_bytes, is not a JSON object or nests too
    // deeply is damaged: it is moved
    // aside as "{name}.corrupt-{UTC time}" (never over an earlier copy) and the
    // store starts empty. Leftover temporary files of interrupted saves of this
    // store are removed first.
    void load();

    // Writes what is pending and ends the auto-save; later changes are kept
    // in memory and written only by an explicit save(). Throws as save() does.
    void close();

private:
    void schedule_save();

    std::filesystem::path path_;
    std::chrono::milliseconds delay_;
    std::function<void(const json&)> on_change_;
    mutable std::mutex m_;  // the map
    std::mutex save_m_;     // one writer of the file at a time
    json map_ = json::object();
    std::optional<std::string> refused_;  // why the file must not be written
    std::unique_ptr<AutoSaveTimer> auto_save_;
};

// The map a store file's text holds: a JSON object within the nesting bound;
// none for a damaged text.
std::optional<json> read_store_text(std::string_view text);

}  // namespace korvo::fw
