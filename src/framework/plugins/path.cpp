/*
 * Serves the pages' path commands by working on text alone. Each handler reads its arguments,
 * builds an std::filesystem path from UTF-8, and answers with text from normal_text, which
 * normalises lexically and drops separators at the end. base_folder maps a folder name to the
 * platform's folder, adding the application identifier below the data and config folders, and
 * resolve_directory keeps a relative path from climbing above that folder. Only resolve reads
 * process state, the current folder, and only when the joined path is still relative.
 */
#include "framework/plugins/path.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"
#include "base/sys.hpp"

namespace korvo::fw {

namespace fs = std::filesystem;

using base::sys::utf8_path;
using base::sys::utf8_text;

// Walks the name table in order and returns on the first exact, case-sensitive match; a name
// matching none falls through to the ArgError.
fs::path base_folder(App& app, const std::string& name) {
    using platform::Folder;
    static const std::pair<const char*, Folder> names[] = {
        {"home", Folder::Home},   {"desktop", Folder::Desktop}, {"download", Folder::Download},
        {"document", Folder::Document}, {"appData", Folder::Data}, {"appConfig", Folder::Config},
        {"cache", Folder::Cache}, {"temp", Folder::Temp},
    };
    for (const auto& [n, which] : names) {
        if (name != n) continue;
        auto dir = app.folder(which);
        if (!dir || dir->empty()) throw std::runtime_error(fmt::format("the {} folder is unknown on this system", name));
        // The application's own folders are named after its identifier.
        if (which == Folder::Data || which == Folder::Config) *dir /= utf8_path(app.context().configuration.identifier);
        return *dir;
    }
    throw ArgError(fmt::format("unknown base folder `{}`", shown(name)));
}

namespace {

// A path without the separators at its end (a root keeps its own).
fs::path trimmed(const fs::path& p) {
    fs::path out = p;
    while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// Lexically normal, "." for nothing, no separator at the end but a root's.
std::string normal_text(const fs::path& p) {
    fs::path n = trimmed(p.lexically_normal());
    // Normalising "a/.." leaves an empty path, which is answered as ".".
    if (n.empty()) return ".";
    return utf8_text(n);
}

fs::path joined(const std::vector<std::string>& parts) {
    fs::path out;
    for (const auto& s : parts) out /= utf8_path(s);
    return out;
}

}  // namespace

namespace {

const CommandHandlers<App> path_commands = {
    {"resolve_directory",
     [](App& app, const InvokeCall& call) {
         fs::path dir = base_folder(app, arg_text(call, "directory"));
         if (auto rel = arg_optional_text(call, "path")) {
             fs::path r = utf8_path(*rel);
             // A rooted path would make the /= below discard the base folder, so it is refused
             // before the join.
             if (r.has_root_path()) throw ArgError(fmt::format("the path `{}` must be relative to the base folder", shown(*rel)));
             // The answer lies in the base folder or below it, never above.
             if (fs::path n = r.lexically_normal(); !n.empty() && *n.begin() == "..")
                 throw ArgError(fmt::format("the path `{}` leads out of the base folder", shown(*rel)));
             dir /= r;
         }
         call.resolve(json(normal_text(dir)));
     }},
    {"resolve",
     [](App&, const InvokeCall& call) {
         // Later absolute parts replace what comes before them; a path that
         // is still relative is taken from the program's current folder.
         fs::path p = joined(arg_text_list(call, "paths"));
         if (!p.is_absolute()) {
             // The error_code form turns an unreadable current folder into a runtime_error
             // carrying the system's message, instead of a filesystem_error.
             std::error_code ec;
             fs::path cwd = fs::current_path(ec);
             if (ec) throw std::runtime_error("the current folder is unknown: " + ec.message());
             p = cwd / p;
         }
         call.resolve(json(normal_text(p)));
     }},
    {"normalize", [](App&, const InvokeCall& call) { call.resolve(json(normal_text(utf8_path(arg_text(call, "path"))))); }},
    {"join", [](App&, const InvokeCall& call) { call.resolve(json(normal_text(joined(arg_text_list(call, "paths"))))); }},
    {"dirname",
     [](App&, const InvokeCall& call) {
         std::string text = arg_text(call, "path");
         fs::path p = trimmed(utf8_path(text));
         if (p.empty()) throw ArgError("the path is empty");
         // After trimming, a path with no file name is a root, which is its own parent. So "a/b"
         // gives "a", and "b" gives an empty parent, answered as ".".
         fs::path parent = p.has_filename() ? p.parent_path() : p;
         call.resolve(json(parent.empty() ? std::string(".") : utf8_text(trimmed(parent))));
     }},
    {"basename",
     [](App&, const InvokeCall& call) {
         std::string text = arg_text(call, "path");
         fs::path name = trimmed(utf8_path(text)).filename();
         // After trimming, only an empty path or a bare root is left without a file name.
         if (name.empty()) throw std::runtime_error(fmt::format("the path `{}` has no file name", shown(text)));
         std::string out = utf8_text(name);
         // The suffix is cut only when it is shorter than the name: "a.txt" with ext ".txt" gives
         // "a", while ".txt" with ext ".txt" stays whole.
         if (auto ext = arg_optional_text(call, "ext"); ext && !ext->empty() && out.size() > ext->size() &&
                                                           out.compare(out.size() - ext->size(), ext->size(), *ext) == 0)
             out.resize(out.size() - ext->size());
         call.resolve(json(out));
     }},
    {"extname",
     [](App&, const InvokeCall& call) {
         fs::path ext = trimmed(utf8_path(arg_text(call, "path"))).filename().extension();
         std::string out = utf8_text(ext);
         // extension() keeps the leading dot, so ".txt" is answered as "txt", and a name without
         // one answers empty. A name such as ".bashrc" has no extension under std::filesystem.
         call.resolve(json(out.empty() ? out : out.substr(1)));
     }},
    {"is_absolute", [](App&, const InvokeCall& call) { call.resolve(json(utf8_path(arg_text(call, "path")).is_absolute())); }},
};

}  // namespace

bool PathPlugin::invoke(const std::string& command, InvokeCall& call) { return path_commands.run(command, *call.app, call); }

}  // namespace korvo::fw
