#include "sync/walk.hpp"

#include <set>
#include <system_error>

#include "platform/file_id.hpp"
#include "sync/text.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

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

        std::error_code ec;
        fs::directory_iterator it(here.dir, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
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
