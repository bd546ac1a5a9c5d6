/*
 * Keeps the watched roots, each with its service folder, and the folders that cannot be watched,
 * all behind one mutex. Root changes are queued in new_roots_ and removed_roots_ for the loop to
 * drain with the take_ calls. lose, found_again and settle_told move folders through lost_ and
 * told_, so each lost folder is printed once while it stays lost.
 */
#include "sync/watched_set.hpp"

#include <algorithm>
#include <utility>

#include "sync/log.hpp"
#include "sync/text.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

bool is_within(const fs::path& root, const fs::path& p) {
    // Compares whole components, so "/a/bc" is not within "/a/b". A root with a trailing separator
    // ends in an empty component: "/a/b/" against "/a/b/c" stops at "" versus "c", the root's last
    // component, which is empty, so the path still counts as within.
    auto [r, i] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end() || (std::next(r) == root.end() && r->empty());
}

std::string watched_folder_name(const fs::path& root) {
    fs::path p = root;
    if (p.filename().empty()) p = p.parent_path();  // a trailing separator
    const fs::path name = p.filename();
    // A bare root such as "/" has no last component, nor do "." and "..", so each gets "root".
    if (name.empty() || name == "." || name == ".." || p == p.root_path()) return "root";
    return forward_slashes(name_text(name.native()));
}

namespace {
std::vector<Rescan::Root> under_their_names(std::vector<fs::path> roots) {
    std::vector<Rescan::Root> out;
    for (auto& r : roots) {
        // Two roots with the same last component, such as "/x/Docs" and "/y/Docs", both get
        // "PC/Docs".
        std::string folder = std::string(watched_upload_folder) + "/" + watched_folder_name(r);
        out.push_back({std::move(r), std::move(folder)});
    }
    return out;
}
}  // namespace

void Rescan::set_roots(std::vector<fs::path> roots) { set_roots(under_their_names(std::move(roots))); }

void Rescan::set_roots(std::vector<Root> roots) {
    std::lock_guard lk(m_);
    roots_ = std::move(roots);
}

void Rescan::add_root(const fs::path& root) { add_root(std::move(under_their_names({root}).front())); }

void Rescan::add_root(Root root) {
    std::lock_guard lk(m_);
    // Queued so the loop records the root's files before a rescan compares against them; a path
    // already listed is added again.
    new_roots_.push_back(root.path);
    roots_.push_back(std::move(root));
}

void Rescan::remove_root(const fs::path& root) { remove_root(under_their_names({root}).front()); }

void Rescan::remove_root(const Root& removed) {
    std::lock_guard lk(m_);
    const fs::path& root = removed.path;
    auto it = std::find_if(roots_.begin(), roots_.end(),
                           [&](const Root& r) { return r.path == root && r.store_folder == removed.store_folder; });
    if (it == roots_.end()) return;
    roots_.erase(it);
    // The same folder may be listed twice: it stays watched for the other entry.
    if (std::any_of(roots_.begin(), roots_.end(), [&](const Root& r) { return r.path == root; })) return;
    std::erase(new_roots_, root);
    removed_roots_.push_back(root);
    auto covered = [&](const fs::path& p) {
        return std::any_of(roots_.begin(), roots_.end(), [&](const Root& r) { return is_within(r.path, p); });
    };
    // Only folders that no remaining root covers are dropped, so one below a nested root stays
    // lost.
    std::erase_if(lost_, [&](const fs::path& p) { return is_within(root, p) && !covered(p); });
    std::erase_if(told_, [&](const fs::path& p) { return is_within(root, p) && !covered(p); });
}

std::vector<fs::path> Rescan::roots() const {
    std::lock_guard lk(m_);
    std::vector<fs::path> out;
    for (const auto& r : roots_) out.push_back(r.path);
    return out;
}

std::vector<Rescan::Root> Rescan::root_entries() const {
    std::lock_guard lk(m_);
    return roots_;
}

std::vector<fs::path> Rescan::take_removed_roots() {
    std::lock_guard lk(m_);
    return std::exchange(removed_roots_, {});
}

std::optional<std::string> Rescan::store_folder_of(const fs::path& file) const {
    std::lock_guard lk(m_);
    for (const auto& r : roots_) {
        if (!is_within(r.path, file)) continue;
        std::string folder = r.store_folder;
        // Roots are tried in the order held. Only parent folders are appended: root "/h/Docs"
        // under "PC/Docs" and file "/h/Docs/x/y.txt" give "PC/Docs/x", and a file straight in the
        // root gives "PC/Docs".
        const fs::path rel = file.lexically_relative(r.path).parent_path();
        for (const auto& part : rel) {
            if (part.empty() || part == ".") continue;
            folder += "/" + forward_slashes(name_text(part.native()));
        }
        return folder;
    }
    return std::nullopt;
}

std::vector<fs::path> Rescan::take_new_roots() {
    std::lock_guard lk(m_);
    return std::exchange(new_roots_, {});
}

void Rescan::lose(const std::vector<fs::path>& folders) {
    {
        std::lock_guard lk(m_);
        for (const auto& f : folders) {
            if (std::find(lost_.begin(), lost_.end(), f) != lost_.end()) continue;
            lost_.push_back(f);
            // A folder lost again after found_again, but before settle_told, goes back into lost_
            // without a second print.
            if (std::find(told_.begin(), told_.end(), f) != told_.end()) continue;
            told_.push_back(f);
            print_line("NOT WATCHED: " + path_text(f));
        }
    }
    // Outside the lock, because mark only sets the atomic flag.
    mark();
}

std::vector<fs::path> Rescan::lost() const {
    std::lock_guard lk(m_);
    return lost_;
}

void Rescan::found_again(const fs::path& root) {
    std::lock_guard lk(m_);
    // told_ is kept here, so a folder that is found again is printed again only after settle_told
    // has dropped it.
    std::erase_if(lost_, [&](const fs::path& p) { return is_within(root, p); });
}

void Rescan::settle_told() {
    std::lock_guard lk(m_);
    std::erase_if(told_, [&](const fs::path& p) { return std::find(lost_.begin(), lost_.end(), p) == lost_.end(); });
}

}  // namespace korvo::sync
