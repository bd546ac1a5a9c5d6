#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "framework/app.hpp"
#include "net/http.hpp"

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
        if (keys_.count(key) != 0) {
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
    // Removes every key that holds `part` anywhere (an empty part: all).
    void remove_containing(const std::string& part);
    bool contains(const std::string& key) const;
    std::vector<std::string> keys() const;  // a snapshot, in no order

private:
    mutable std::mutex m_;
    std::unordered_set<std::string> keys_;
};

UploadCache& upload_cache();

// What makes a file's upload unique: the service folder path (with "/"), the
// file name, the length and the modification time (so an edited file of the
// same length goes up again): "PC|a.txt|120|1700000000123456789".
std::string upload_key(const std::string& folder_path, const std::string& file_name, std::uint64_t length,
                       std::int64_t mtime_ns);

struct UploadResult {
    enum class Outcome {
        Uploaded,  // confirmed by the service
        Skipped,   // the key was in the cache
        Refused,   // a peer said no (status, "ok", no address): logged
        Failed,    // a file, transport or reply error: `error` says which
    };
    Outcome outcome = Outcome::Failed;
    std::string error;
    bool ok() const { return outcome != Outcome::Failed; }
};

struct UploadSettings {
    UploadCache* cache = nullptr;  // none: the process-wide cache
    net::ClientOptions client;     // connect time-out and low-speed limit, no overall cap
};

// Puts one local file into the service's file store under `folder_path`
// ("/" or "\" separators): the upload request, a PUT of the file streamed
// from disk to the storage address handed out, and the confirmation.
// `app` only receives the events "sync-file-uploaded" and "korvo-refresh".
UploadResult upload_synced_file(const std::string& token, const std::string& base_url, const std::string& folder_path,
                                const std::filesystem::path& file, fw::App& app, const UploadSettings& settings = {});

}  // namespace korvo::sync
