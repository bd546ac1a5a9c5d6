#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "framework/app.hpp"
#include "net/http.hpp"
#include "platform/file_id.hpp"
#include "sync/upload_cache.hpp"

namespace korvo::sync {

struct UploadResult {
    enum class Outcome {
        Uploaded,  // confirmed by the service
        Skipped,   // the key was in the cache
        Refused,   // a peer said no (status, "ok", no address): logged
        Failed,    // a file, transport or reply error: `error` says which
        Waiting,   // an earlier failure's wait is not over: nothing was sent
        NotAFile,  // the path is no regular file (a folder, a FIFO): skipped with a line
    };
    Outcome outcome = Outcome::Failed;
    std::string error;
    // The file's length and modification time as the upload read them.
    std::uint64_t length = 0;
    std::int64_t mtime_ns = 0;
};

// The most bytes of a service reply that sync reads into memory.
inline constexpr std::size_t service_reply_bound = 1u << 20;

// Service requests with small replies (net::small_reply_options), their
// replies read up to service_reply_bound.
net::ClientOptions service_call_options();
// The PUT of a file: no overall cap, but at least 1 KiB/s over any 60 s, so
// its reply must also come within 60 s of the last byte sent.
net::ClientOptions storage_put_options();

struct UploadSettings {
    UploadCache* cache = nullptr;                          // none: the process-wide cache
    net::ClientOptions client = service_call_options();    // the upload request and the confirmation
    net::ClientOptions storage = storage_put_options();    // the PUT
    // Called with the file's path just before it is opened (tests put
    // something else in its place there).
    std::function<void(const std::filesystem::path&)> before_open;
};

// Puts one local file into the service's file store under `folder_path`
// ("/" or "\" separators): the upload request, a PUT of the file streamed
// from disk to the storage address handed out, and the confirmation.
// `app` only receives the events "sync-file-uploaded" and "korvo-refresh".
// `known`: the file's attributes as the caller just read them (the folder
// walk), so that they are not read again.
UploadResult upload_synced_file(const std::string& token, const std::string& base_url, const std::string& folder_path,
                                const std::filesystem::path& file, fw::App& app, const UploadSettings& settings = {},
                                const platform::FileStat* known = nullptr);

// The same for a file as the folder walk found it: its service folder, its
// name as text and its attributes; its path is made only when it goes up.
UploadResult upload_found_file(const std::string& token, const std::string& base_url, const std::string& folder_path,
                               const std::string& name, const platform::FileStat& facts,
                               const std::function<std::filesystem::path()>& path, fw::App& app,
                               const UploadSettings& settings = {});

}  // namespace korvo::sync
