#include "sync/walk.hpp"

#include <set>
#include <system_error>

#include "platform/dir_list.hpp"
#include "platform/file_id.hpp"
#include "sync/text.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

namespace {
constexpr int max_errors_in_a_row = 16;
}  // namespace

std::string computer_folder_name(const std::string& host_name) { return "PC - " + lossy_utf8(host_name); }

std::vector<LocalFileEntry> collect_local_files(const fs::path& root, const std::string& computer_folder) {
    struct Pending {
        fs::path dir;
        std::string folder_path;  // the service folder of the files directly in `dir`
    };
    std::vector<LocalFileEntry> found;
    std::vector<Pending> stack{{root, computer_folder}};
    std::set<platform::FileId> listed;

    while (!stack.empty()) {
        Pending here = std::move(stack.back());
        stack.pop_back();
        // Each directory is listed once, however many links lead to it: a
        // link back up the tree cannot make the walk loop.
        if (auto id = platform::file_id(here.dir)) {
            if (!listed.insert(*id).second) continue;
        }

        platform::DirectoryListing listing(here.dir);
        if (!listing.open()) continue;
        fs::path name;
        // An entry the system fails to read is skipped and the listing goes
        // on; only a listing that fails again and again is given up on.
        int errors_in_a_row = 0;
        for (auto next = listing.next(name); next != platform::DirectoryListing::Next::End; next = listing.next(name)) {
            if (next == platform::DirectoryListing::Next::Error) {
                if (++errors_in_a_row == max_errors_in_a_row) break;
                continue;
            }
            errors_in_a_row = 0;
            const fs::path path = here.dir / name;
            std::error_code kind_ec;
            auto st = fs::status(path, kind_ec);  // links followed
            if (kind_ec) continue;
            if (fs::is_directory(st)) {
                std::string sub = forward_slashes(path_text(path.filename()));
                stack.push_back({path, here.folder_path + "/" + sub});
            } else if (fs::is_regular_file(st)) {
                found.push_back({path, here.folder_path});
            }
        }
    }
    return found;
}

}  // namespace korvo::sync
