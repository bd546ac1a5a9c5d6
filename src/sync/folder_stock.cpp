#include "sync/folder_stock.hpp"

#include <unordered_map>

#include "platform/file_id.hpp"
#include "sync/text.hpp"
#include "sync/walk.hpp"
#include "sync/watch.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

std::optional<fs::path> path_below(const fs::path& root, const fs::path& file) {
    fs::path::string_type r = root.native();
    const auto& f = file.native();
    while (r.size() > 1 && r.back() == fs::path::preferred_separator) r.pop_back();
    if (f == r) return fs::path();
    if (f.size() <= r.size() || f.compare(0, r.size(), r) != 0) return std::nullopt;
    std::size_t at = r.size();
    if (r.back() != fs::path::preferred_separator) {
        if (f[at] != fs::path::preferred_separator) return std::nullopt;
        ++at;
    }
    return fs::path(f.substr(at));
}

FolderStock take_stock(const fs::path& root, RecordDatabase* db) {
    FolderStock stock{root, {}, {}};
    stock.began_ns = platform::file_time_now_ns();
    auto rows = db ? db->rows_of(root) : std::nullopt;
    auto root_facts = platform::file_facts(root);
    const bool is_folder = root_facts && root_facts->kind == platform::FileStat::Kind::Directory;
    // A folder with no rows is recorded as it stands, its rows written as
    // the walk goes; a root that is no folder (yet) is not recorded, so what
    // it holds once it is one goes up.
    stock.fresh = !rows;
    const bool write_fresh = db && !rows && is_folder;
    std::vector<RecordDatabase::Row> fresh;
    std::vector<std::pair<fs::path, WatchRecord::Facts>> found;
    if (root_facts && root_facts->kind == platform::FileStat::Kind::File) {
        // A root that is a file (for now) is recorded as the watched road
        // takes it, so the rescans of what cannot be watched do not send it.
        if (auto name = root.filename(); !name.empty() && watched_name_passes(path_text(name)))
            found.push_back({root, WatchRecord::Facts{root_facts->length, root_facts->mtime_ns, root_facts->ctime_ns,
                                                       root_facts->id}});
    }
    walk_local_files(root, watched_upload_folder,
                     [&](const fs::path& dir, const fs::path::string_type& name, const std::string&,
                         const platform::FileStat& f) {
                         if (!watched_name_passes(name_text(name))) return;
                         found.push_back({dir / name, WatchRecord::Facts{f.length, f.mtime_ns, f.ctime_ns, f.id}});
                         if (!write_fresh) return;
                         if (auto below = path_below(root, found.back().first))
                             fresh.push_back({std::move(*below), found.back().second, true});
                         if (fresh.size() == fresh_rows_per_transaction) {
                             db->record_fresh(root, fresh, false);
                             fresh.clear();
                         }
                     });
    if (stock.fresh) {
        if (write_fresh) db->record_fresh(root, fresh, true);
        stock.record = std::move(found);
        return stock;
    }
    if (!is_folder) {
        // Out of reach for now: once it is back, the rescan sets it against
        // what went up.
        for (const auto& r : *rows)
            if (r.uploaded) stock.record.push_back({root / r.below, r.facts});
        return stock;
    }
    std::unordered_map<fs::path::string_type, RecordDatabase::Row> by_path;
    by_path.reserve(rows->size());
    for (auto& r : *rows) {
        auto key = r.below.native();
        by_path.emplace(std::move(key), std::move(r));
    }
    rows.reset();
    for (auto& [file, facts] : found) {
        auto below = path_below(root, file);
        if (!below) continue;
        auto row = by_path.find(below->native());
        if (row == by_path.end()) {
            stock.to_upload.push_back(file);
            continue;
        }
        const RecordDatabase::Row& r = row->second;
        if (r.uploaded) stock.record.push_back({file, r.facts});
        if (!r.uploaded || !(r.facts == facts)) stock.to_upload.push_back(file);
        by_path.erase(row);
    }
    // What the rows hold and the walk did not find went while the program
    // was away.
    std::vector<fs::path> gone;
    for (const auto& [below, row] : by_path) gone.push_back(row.below);
    if (db) db->erase(root, gone);
    return stock;
}

}  // namespace korvo::sync
