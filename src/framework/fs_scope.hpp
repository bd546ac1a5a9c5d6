#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/acl.hpp"

namespace korvo::fw {

// A path refused by the scope; what() is "forbidden path: {path}".
struct ScopeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A path that passed the scope: the folder it lies in and the plain names
// below that folder, to be opened by walking from the folder without
// following links.
struct ScopedPath {
    std::filesystem::path root;      // canonical
    std::filesystem::path relative;  // plain names; empty for the root itself
    std::filesystem::path canonical;
};

// The file-system scope of a call: allow and deny entries {"path": pattern},
// where a pattern is a base-folder variable ("$HOME") alone (the folder
// itself), followed by "/*" (what lies directly inside it), by "/**"
// (everything below it), or by literal names before either ending. Patterns
// are matched on canonical paths: links and ".." are resolved first, so that
// no spelling of a path reaches outside the folders it names. A deny entry
// wins over an allow entry; an entry whose variable names no known folder,
// or a folder that does not exist, matches nothing.
class FsScope {
public:
    // `folder_of` gives the folder of a variable ("$HOME"); empty when unknown.
    FsScope(const ScopeLists* lists, std::function<std::filesystem::path(const std::string&)> folder_of);

    // Checks an absolute path. Throws ScopeError when it lies outside the scope,
    // names a folder that does not exist on the way, or cannot be resolved.
    ScopedPath check(const std::filesystem::path& absolute) const;

private:
    struct Entry {
        std::filesystem::path root;  // canonical folder of the variable
        std::filesystem::path sub;   // literal names below it
        enum Reach { Itself, Children, Below } reach;
        std::filesystem::path base;  // root/sub, its links resolved as far as it exists
    };
    std::optional<std::filesystem::path> match(const std::vector<Entry>& entries, const std::filesystem::path& c) const;
    std::vector<Entry> allow_, deny_;
};

// The folder behind a base-folder variable of the scope patterns, as the
// application resolved it at start: "$HOME", "$DESKTOP", "$DOWNLOAD",
// "$DOCUMENT", "$CONFIG" and "$DATA" (the user's configuration and data
// folders), "$STARTUP" (what starts with the session), "$APPDATA" (the
// application's own data folder).
class App;
std::filesystem::path scope_folder(App& app, const std::string& variable);

// The absolute path a page means: `path` as it stands when absolute, else
// below the base folder `base_dir` ("home", "desktop", "download",
// "document"). Throws std::runtime_error for a relative path without a base
// folder, an unknown base folder, an empty path or one holding a NUL.
std::filesystem::path page_path(App& app, const std::string& path, const std::optional<std::string>& base_dir);

// The scope of the "fs" namespace, checked for `path` and `base_dir`.
ScopedPath check_fs_path(App& app, const std::string& path, const std::optional<std::string>& base_dir);

// The refusal of a path or name argument that holds a NUL character.
inline constexpr const char* path_nul_text = "the path holds a NUL character";

// The file that one of the program's own file commands (an upload, a
// download) may read (`for_writing` false) or write for a page: `path` as the
// page gave it, taken from the working folder when it is relative. It must lie
// inside the scope of the "fs" namespace, or be a path the person picked in a
// dialog of this start (App::was_picked: an open dialog for reading, a save
// dialog for writing). Inside the scope the file is refused as plugin:fs
// refuses it: a link on the way, a file with more than one name, anything
// that is no regular file. Gives the path to open. Throws
// std::runtime_error (path_nul_text), ScopeError ("forbidden path: {path}"),
// or base::sys::OsError for a file that is missing or a folder that does not
// exist, as the open would.
std::filesystem::path own_file_path(App& app, const std::string& path, bool for_writing);

}  // namespace korvo::fw
