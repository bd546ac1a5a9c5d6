#pragma once
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "devservice/build_paths.hpp"

namespace korvo::devservice {

struct Options {
    std::string host = "127.0.0.1";
    int port = 29600;  // 0: any free port
    std::string pages_dir = built_pages_dir();
    // The update offer: the version the manifest offers (empty: it answers
    // 204, no update), the package file, and the minisign secret key (no
    // password) that signs it; without one a fresh key pair is made.
    std::string update_version;
    std::string update_package = built_update_package();
    std::string updater_secret_key = built_updater_key();
    // The S3-compatible store that upload addresses point at: scheme, host,
    // port and bucket, e.g. "http://127.0.0.1:29601/korvo". Empty: uploads are refused.
    std::string storage_url;
    // The key that signs the tokens the service hands out, kept in this file
    // so that a restart still takes them (made on first use). Empty: a key
    // of this run alone.
    std::string token_key_file = built_token_key_file();
    // The file that keeps the file store's index (names, folders, the bytes
    // of files uploaded through the API, where synchronised files lie in the
    // storage), so that a restart still lists them; rewritten after changes.
    // Empty: the index lasts as long as the service. The program keeps it
    // beside the token key (built_file_index_file).
    std::string file_index_file;
};

// The local stand-in for the Korvo service: its pages (which use the client's
// page API) and the JSON API the client calls.
class DevService {
public:
    explicit DevService(Options options = {});
    ~DevService();

    // Binds and serves on a thread of its own; returns the bound port.
    // Throws std::runtime_error when the address cannot be bound.
    int start();
    void stop();
    // Serves on the calling thread until stop().
    void serve_forever();

    std::string base_url() const;
    int port() const { return port_; }
    httplib::Server& server() { return server_; }
    const Options& options() const { return options_; }
    // Base64 of the minisign public-key file that checks the served package
    // (the client's KORVO_UPDATER_PUBKEY).
    const std::string& updater_public_key() const { return updater_pubkey_; }

    // A file the folder sync put into the store at `key`, under the folder
    // path `folder_path` ("PC - host/sub"): shown by the file-store listing
    // from now on.
    struct SyncedFile {
        std::string folder_path, filename, mime_type, key;
        std::uint64_t size = 0;
    };
    std::function<void(const SyncedFile&)> publish_synced;

private:
    void bind();
    Options options_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::string updater_pubkey_;
};

// The storage object key of an upload: the folder path's segments and the
// file name, each percent-encoded as one path segment.
std::string object_address(const std::string& folder_path, const std::string& filename);

// Route groups; each lives in a file of its own.
void add_pages(DevService& service);
void add_acl_pages(DevService& service);
void add_files_api(DevService& service);  // login and the file store
// The update manifest and package; answers the public key.
std::string add_updater(DevService& service);
void add_sync_api(DevService& service);

}  // namespace korvo::devservice
