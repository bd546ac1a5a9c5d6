#pragma once
// The watched set: the watched folders, the service folders their files go
// into, the folders that are out of reach, and whether a rescan is due.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


namespace korvo::sync {

inline constexpr const char* watched_upload_folder = "PC";

// The store name of a watched folder: its last component as name_text
// ("root" for a path that has none).
std::string watched_folder_name(const std::filesystem::path& root);

// Whether `p` is `root` or lies below it, component by component.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& p);

// What the queue alone cannot carry: changes that did not fit (a full
// channel, a watcher that dropped reports) mark a rescan of the watched
// folders by the next batch; folders that cannot be watched (or a root that
// moved away) are kept here, named in the status and rescanned every
// `lost_rescan_period` until watching them works again. One per start,
// shared by the handler, the engine (which keeps the roots up to date) and
// the loop.
class Rescan {
public:
    void mark() { needed_ = true; }
    bool take() { return needed_.exchange(false); }
    bool marked() const { return needed_.load(); }

    // A watched root and the service folder its files go into
    // ("PC/{name}", sub-folders below it).
    struct Root {
        std::filesystem::path path;
        std::string store_folder;
    };
    void set_roots(std::vector<std::filesystem::path> roots);  // each under "PC/{its name}"
    void set_roots(std::vector<Root> roots);
    // A root added while watching: the loop records its files before it
    // compares a rescan against them.
    void add_root(const std::filesystem::path& root);
    void add_root(Root root);
    // Takes the entry `root` (its path and its service folder) out; once no
    // entry of its path is left, the loop frees what it holds for it.
    void remove_root(const Root& root);
    void remove_root(const std::filesystem::path& root);  // the entry under "PC/{its name}"
    std::vector<std::filesystem::path> roots() const;
    std::vector<Root> root_entries() const;
    std::vector<std::filesystem::path> take_new_roots();
    std::vector<std::filesystem::path> take_removed_roots();
    // The service folder of a file below a root (the first root, in the
    // order added, that holds it); none below no root.
    std::optional<std::string> store_folder_of(const std::filesystem::path& file) const;

    // Folders that report nothing; each is logged once while it stays lost.
    void lose(const std::vector<std::filesystem::path>& folders);
    std::vector<std::filesystem::path> lost() const;
    // The lost folders below `root` (itself included) are no longer lost.
    void found_again(const std::filesystem::path& root);
    // After a try at watching again: the folders told lost that are not
    // lost any more may be told again when they are lost next.
    void settle_told();

    // The number of files the loop's record holds (for the tests of what a
    // removed folder gives back).
    std::atomic<std::size_t> recorded_files{0};
    // The folders whose record the loop is still taking (for the tests that
    // change a folder only once it is recorded).
    std::atomic<std::size_t> folders_recording{0};

    // Watches a root again (set by the engine for the watcher of its start;
    // throws when it cannot be watched).
    std::function<void(const std::filesystem::path&)> rewatch;

private:
    std::atomic<bool> needed_{false};
    mutable std::mutex m_;
    std::vector<Root> roots_;
    std::vector<std::filesystem::path> new_roots_;
    std::vector<std::filesystem::path> removed_roots_;
    std::vector<std::filesystem::path> lost_;
    std::vector<std::filesystem::path> told_;
};

inline constexpr std::chrono::seconds lost_rescan_period{30};

}  // namespace korvo::sync
