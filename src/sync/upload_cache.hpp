#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvo::sync {

// The set of upload keys whose upload is under way or was confirmed. One per
// process (upload_cache()); it lives as long as the process.
class UploadCache {
public:
    // Inserts `key` when absent and answers true. When present, runs
    // `on_present` while still holding the lock and answers false, so of two
    // uploads with one key exactly one goes ahead.
    template <class F>
    bool insert_or(const std::string& key, F&& on_present) {
        std::lock_guard lk(m_);
        if (keys_.contains(key)) {
            on_present();
            return false;
        }
        keys_.insert(key);
        return true;
    }
    bool insert(const std::string& key) {
        return insert_or(key, [] {});
    }
    void remove(const std::string& key);
    // Removes every key whose folder path and name part (not its length or
    // modification time) holds `part` (an empty part: all).
    void remove_containing(const std::string& part);
    // The same for any of `parts`, in one pass over the keys.
    void remove_containing_any(const std::vector<std::string>& parts);
    bool contains(const std::string& key) const;
    std::vector<std::string> keys() const;  // a snapshot, in no order

    // The waits of files whose upload failed, by "{folder path}|{name}".
    // After the first failure a file waits `first_retry_wait`, twice as long
    // after each further one, at most `longest_retry_wait`; a success, or a
    // file whose length or modification time is no longer the one that
    // failed, clears the wait.
    using TimePoint = std::chrono::steady_clock::time_point;
    // Whether the file may be tried at `now`.
    bool may_try(const std::string& file, std::uint64_t length, std::int64_t mtime_ns, TimePoint now);
    void failed(const std::string& file, std::uint64_t length, std::int64_t mtime_ns, TimePoint now);
    void succeeded(const std::string& file);

private:
    struct Wait {
        std::uint64_t length = 0;
        std::int64_t mtime_ns = 0;
        int failures = 0;
        TimePoint until{};
    };
    // The keys packed one after another in blocks of text, found through an
    // open-addressing table of their places: a key costs little more than
    // its text (a node-based set costs about 2.5 times a 56-byte key).
    class Keys {
    public:
        bool contains(std::string_view key) const;
        void insert(std::string_view key);  // the key is absent
        bool erase(std::string_view key);
        template <class F>
        void erase_if(F&& pred);
        template <class F>
        void each(F&& f) const;
        std::size_t size() const { return live_; }

    private:
        static constexpr std::size_t block_bytes = 1u << 20;
        static constexpr std::uint32_t empty = 0, removed = 1;
        std::string_view at(std::uint32_t place) const;
        bool is_dead(std::uint32_t place) const;
        void kill(std::uint32_t place);
        std::size_t find_slot(std::string_view key) const;  // slots_.size() when absent
        void add_place(std::string_view key, std::uint32_t place);
        void rebuild();
        std::vector<std::string> blocks_;    // records: [length (4 bytes, top bit: removed)][text]
        std::vector<std::uint32_t> slots_;  // empty, removed, or place + 2
        std::size_t live_ = 0, used_slots_ = 0, dead_bytes_ = 0, live_bytes_ = 0;
    };

    mutable std::mutex m_;
    Keys keys_;
    std::unordered_map<std::string, Wait> waits_;
};

// One pass of the periodic sync apart: the first wait after a failure.
inline constexpr std::chrono::seconds first_retry_wait{5};
inline constexpr std::chrono::seconds longest_retry_wait{3600};

UploadCache& upload_cache();

// What makes a file's upload unique: the service folder path (with "/"), the
// file name, the length and the modification time (so an edited file of the
// same length goes up again): "PC|a.txt|120|1700000000123456789".
std::string upload_key(const std::string& folder_path, const std::string& file_name, std::uint64_t length,
                       std::int64_t mtime_ns);
// The file that a key names, "{folder path}|{name}" (all but its length and
// modification time): what the retry waits go by and what
// remove_containing() looks into.
std::string_view upload_key_file(std::string_view key);

}  // namespace korvo::sync
