#include "sync/walk.hpp"

#include <set>

#include "base/utf8.hpp"
#include "platform/dir_list.hpp"
#include "platform/file_id.hpp"
#include "sync/text.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

namespace {
constexpr int max_errors_in_a_row = 16;
}  // namespace

std::string computer_folder_name(const std::string& host_name) { return "PC - " + base::lossy_utf8(host_name); }

void walk_local_files(const fs::path& root, const std::string& computer_folder, const WalkVisitor& each,
                      const platform::ListingOpener& list) {
    struct Pending {
        fs::path dir;
        std::string folder_path;  // the service folder of the files directly in `dir`
        std::optional<platform::FileId> id;
    };
    std::vector<Pending> stack{{root, computer_folder, platform::file_id(root)}};
    std::set<platform::FileId> listed;

    while (!stack.empty()) {
        Pending here = std::move(stack.back());
        stack.pop_back();
        // Each directory is listed once, however many links lead to it: a
        // link back up the tree cannot make the walk loop.
        if (here.id && !listed.insert(*here.id).second) continue;

        auto listing = list(here.dir);
        if (!listing || !listing->open()) continue;
        fs::path::string_type name;
        // An entry the system fails to read is skipped and the listing goes
        // on; only a listing that fails again and again is given up on.
        int errors_in_a_row = 0;
        using Next = platform::DirectoryEntries::Next;
        for (auto next = listing->next(name); next != Next::End; next = listing->next(name)) {
            if (next == Next::Error) {
                if (++errors_in_a_row == max_errors_in_a_row) break;
                continue;
            }
            errors_in_a_row = 0;
            auto facts = listing->facts_of(name);  // links followed
            if (!facts) continue;
            if (facts->kind == platform::FileStat::Kind::Directory) {
                std::string sub = forward_slashes(name_text(name));
                stack.push_back({here.dir / name, here.folder_path + "/" + sub, facts->id});
            } else if (facts->kind == platform::FileStat::Kind::File) {
                each(here.dir, name, here.folder_path, *facts);
            }
        }
    }
}

std::vector<LocalFileEntry> collect_local_files(const fs::path& root, const std::string& computer_folder,
                                                const platform::ListingOpener& list) {
    std::vector<LocalFileEntry> found;
    walk_local_files(
        root, computer_folder,
        [&](const fs::path& dir, const fs::path::string_type& name, const std::string& folder,
            const platform::FileStat&) { found.push_back({dir / name, folder}); },
        list);
    return found;
}

}  // namespace korvo::sync
