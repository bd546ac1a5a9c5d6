/*
 * Keeps watched files' facts in two levels: a sorted map from each parent folder's native text to
 * a map from file name to facts, with size_ counting files across all folders. find, set and erase
 * split a path into parent and name; erase_below and filter_below reach a folder and all below it
 * through each_dir_below, which walks the sorted keys beginning with the folder's text plus a
 * separator.
 */
#include "sync/watch_record.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

const WatchRecord::Facts* WatchRecord::find(const fs::path& file) const {
    auto d = dirs_.find(file.parent_path().native());
    if (d == dirs_.end()) return nullptr;
    auto f = d->second.find(file.filename().native());
    return f == d->second.end() ? nullptr : &f->second;
}

void WatchRecord::set(const fs::path& file, const Facts& facts) {
    // insert_or_assign reports a new name only once, so setting a path already held replaces its
    // facts without growing size_.
    auto [f, added] = dirs_[file.parent_path().native()].insert_or_assign(file.filename().native(), facts);
    if (added) ++size_;
}

void WatchRecord::erase(const fs::path& file) {
    auto d = dirs_.find(file.parent_path().native());
    if (d == dirs_.end()) return;
    // The map's erase answers 0 or 1, so size_ drops only when the name was held.
    size_ -= d->second.erase(file.filename().native());
    if (d->second.empty()) dirs_.erase(d);
}

// The folders `dir` and below: `dir` itself, then the texts that start with
// it and a separator (between the two sort names such as "dir-2", which are
// not below it).
template <class F>
void WatchRecord::each_dir_below(const fs::path& dir, F&& f) {
    fs::path::string_type head = dir.native();
    while (head.size() > 1 && head.back() == fs::path::preferred_separator) head.pop_back();
    if (auto it = dirs_.find(head); it != dirs_.end()) f(it);
    fs::path::string_type prefix = head;
    if (prefix.empty() || prefix.back() != fs::path::preferred_separator) prefix += fs::path::preferred_separator;
    for (auto it = dirs_.lower_bound(prefix); it != dirs_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = f(it);
}

void WatchRecord::erase_below(const fs::path& path, const std::function<bool(const fs::path&)>& keep) {
    // Covers `path` as a file; the walk below covers it as a folder.
    erase(path);
    each_dir_below(path, [&](Dirs::iterator it) {
        // A kept folder is stepped over whole, all its files staying.
        if (keep && keep(fs::path(it->first))) return std::next(it);
        size_ -= it->second.size();
        return dirs_.erase(it);
    });
}

void WatchRecord::filter_below(const fs::path& root, const std::function<bool(const fs::path&, const Facts&)>& f) {
    each_dir_below(root, [&](Dirs::iterator it) {
        const fs::path dir(it->first);
        for (auto e = it->second.begin(); e != it->second.end();) {
            if (f(dir / e->first, e->second)) {
                ++e;
            } else {
                e = it->second.erase(e);
                --size_;
            }
        }
        // The folder's entry stays only while files remain in it.
        return it->second.empty() ? dirs_.erase(it) : std::next(it);
    });
}

}  // namespace korvo::sync
