#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/plugin.hpp"
#include "framework/plugins/json_store.hpp"
#include "framework/runtime.hpp"
#include "net/json.hpp"

namespace korvo::fw {

class App;

// The key-value store plug-in ("store"): stores by bare file name under the
// application's data folder.
class StorePlugin : public AppBoundPlugin {
public:
    std::string name() const override { return "store"; }
    void init(App& app) override;
    void on_exit(App& app) override;
    bool invoke(const std::string& command, InvokeCall& call) override;

    // The store for `file_name`, opened (and loaded) on first use. Throws
    // std::runtime_error when the data folder cannot be determined.
    std::shared_ptr<Store> open(const std::string& file_name);
    // Forgets the open store after writing what is pending and ending its
    // auto-save; the next open loads the file again.
    void close(const std::string& file_name);
    // The same for the store with a page's resource id; false when the id
    // names no open store.
    bool close_rid(std::uint64_t rid);
    // A window's pages let go of their id `rid` of the store at `path` (its
    // resource was closed): when no other window holds an id of it, it is
    // closed as close() does; else it is saved.
    void release(std::uint64_t rid, const std::filesystem::path& path);
    void save_all();

    std::filesystem::path resolve(const std::string& file_name) const;

    // The pages' commands, on the same stores the program opens:
    //   load {path}            -> the store's resource id (a bare file name in the
    //                             application's data folder; the same store keeps
    //                             its id until it is closed)
    //   get {rid, key}         -> [value or null, whether the key exists]
    //   set {rid, key, value}  -> null
    //   delete {rid, key}      -> whether the key existed
    //   save {rid}             -> null, or the reason the file could not be written
    // A store's id is a resource of the window whose page loaded it, as every
    // page resource is: only that window's pages use it, and
    // plugin:resources|close releases it. The store behind it is one per
    // file, shared by every window and the program.
    //
    // What those commands work with. The store of a window's id; throws
    // "resource id {rid} is invalid" for an id that is unknown, closed or
    // another window's.
    std::shared_ptr<Store> by_rid(std::uint64_t rid, const std::string& caller_label);
    // The window's id of an open store, made on first use.
    std::uint64_t rid_for(const std::shared_ptr<Store>& store, const std::string& owner_label);
    // Throws when the window already holds max_page_stores_per_window ids
    // and none of `file_name`.
    void check_room(const std::string& file_name, const std::string& owner_label);

private:
    std::shared_ptr<Store> forget(const std::filesystem::path& path);
    void check_room_locked(const std::string& owner_label) const;

    std::optional<std::filesystem::path> base_;
    std::mutex m_;
    std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
    struct PageId {
        std::shared_ptr<Store> store;
        std::string owner;  // the window's label
    };
    std::map<std::uint64_t, PageId> by_rid_;
    std::map<std::pair<std::filesystem::path, std::string>, std::uint64_t> rid_of_;  // by path and window
};

// Whether a page may name this store file: a bare file name, so a page can
// reach no file outside the application's data folder.
bool page_store_name_valid(const std::string& name);

// The longest store name a page may give, in bytes: the file's temporary
// and damaged copies add their own endings to it, and every one of those
// names must still fit the file system's bound of a name (255 bytes).
inline constexpr std::size_t max_page_store_name_bytes = 200;

// The most stores a window's pages may hold ids of at once.
inline constexpr std::size_t max_page_stores_per_window = 128;

// Opens a store of the application; none when it cannot be opened.
std::shared_ptr<Store> open_store(App& app, const std::string& file_name);

// A key's value when it is a JSON string (the empty one included); none for a
// missing key, another kind of value or a store that cannot be opened.
std::optional<std::string> store_text(App& app, const std::string& file_name, const std::string& key);

}  // namespace korvo::fw
