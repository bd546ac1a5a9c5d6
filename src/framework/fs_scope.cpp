#include "framework/fs_scope.hpp"

#include "base/sys.hpp"
#include "framework/app.hpp"
#include "platform/beneath.hpp"

namespace korvo::fw {

namespace fs = std::filesystem;

namespace {

bool plain_name(const fs::path& name) {
    auto s = name.string();
    return !s.empty() && s != "." && s != "..";
}

// `inner` lies at or below `outer` (both canonical), compared name by name so
// that "/home/u2" is not taken for a part of "/home/u".
std::optional<fs::path> below(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return std::nullopt;
    }
    fs::path rest;
    for (; i != inner.end(); ++i)
        if (!i->empty()) rest /= *i;
    return rest;
}

}  // namespace

FsScope::FsScope(const ScopeLists* lists, std::function<fs::path(const std::string&)> folder_of) {
    if (!lists) return;
    auto compile = [&](const std::vector<ScopeValue>& values, std::vector<Entry>& out, bool follow) {
        for (const auto& v : values) {
            if (!v.is_object() || !v.contains("path") || !v["path"].is_string()) continue;
            std::string pattern = v["path"].get<std::string>();
            if (pattern.empty() || pattern[0] != '$') continue;
            auto slash = pattern.find('/');
            std::string var = pattern.substr(0, slash);
            std::string rest = slash == std::string::npos ? "" : pattern.substr(slash);
            fs::path folder = folder_of(var);
            std::error_code ec;
            if (folder.empty() || !folder.is_absolute()) continue;
            fs::path root = fs::canonical(folder, ec);
            if (ec) continue;
            Entry e{root, {}, Entry::Itself};
            if (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, "/**") == 0) {
                e.reach = Entry::Below;
                rest.resize(rest.size() - 3);
            } else if (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "/*") == 0) {
                e.reach = Entry::Children;
                rest.resize(rest.size() - 2);
            }
            if (rest.find_first_of("*?[\\{") != std::string::npos) continue;
            bool ok = true;
            for (const auto& part : fs::path(rest).relative_path()) {
                if (!plain_name(part)) ok = false;
                e.sub /= part;
            }
            if (!ok) continue;
            // A deny entry names the place its names lead to: a link on the
            // way (a ".ssh" that is a link) is followed as far as it exists,
            // as the paths it is matched with are. An allow entry stays
            // below its folder.
            e.base = e.sub.empty() ? e.root : e.root / e.sub;
            if (follow && !e.sub.empty()) {
                fs::path resolved = fs::weakly_canonical(e.base, ec);
                if (!ec) e.base = resolved;
            }
            out.push_back(std::move(e));
        }
    };
    compile(lists->allow, allow_, false);
    compile(lists->deny, deny_, true);
}

std::optional<fs::path> FsScope::match(const std::vector<Entry>& entries, const fs::path& c) const {
    for (const auto& e : entries) {
        auto rest = below(e.base, c);
        if (!rest) continue;
        std::size_t depth = std::distance(rest->begin(), rest->end());
        bool hit = e.reach == Entry::Itself ? depth == 0 : e.reach == Entry::Children ? depth == 1 : true;
        if (hit) return e.root;
    }
    return std::nullopt;
}

ScopedPath FsScope::check(const fs::path& absolute) const {
    const std::string text = shown(absolute.string());
    auto refuse = [&]() -> ScopeError { return ScopeError("forbidden path: " + text); };
    if (!absolute.is_absolute()) throw refuse();
    std::error_code ec;
    fs::path c;
    if (fs::symlink_status(absolute, ec).type() != fs::file_type::not_found && !ec) {
        c = fs::canonical(absolute, ec);
        if (ec) throw refuse();  // a link that leads nowhere, or a loop
    } else {
        // A name that does not exist yet: its folder must.
        fs::path name = absolute.filename();
        if (!plain_name(name)) throw refuse();
        fs::path parent = fs::canonical(absolute.parent_path(), ec);
        if (ec) throw ScopeError("forbidden path: " + text + " (its folder does not exist)");
        c = parent / name;
    }
    if (match(deny_, c)) throw refuse();
    auto root = match(allow_, c);
    if (!root) throw refuse();
    return {*root, *below(*root, c), c};
}

fs::path scope_folder(App& app, const std::string& variable) {
    using platform::Folder;
    if (variable == "$HOME") return app.folder(Folder::Home).value_or(fs::path());
    if (variable == "$DESKTOP") return app.folder(Folder::Desktop).value_or(fs::path());
    if (variable == "$DOWNLOAD") return app.folder(Folder::Download).value_or(fs::path());
    if (variable == "$DOCUMENT") return app.folder(Folder::Document).value_or(fs::path());
    if (variable == "$CONFIG") return app.folder(Folder::Config).value_or(fs::path());
    if (variable == "$DATA") return app.folder(Folder::Data).value_or(fs::path());
    if (variable == "$STARTUP") return app.folder(Folder::Startup).value_or(fs::path());
    if (variable == "$APPDATA") return app.data_folder().value_or(fs::path());
    return {};
}

fs::path page_path(App& app, const std::string& path, const std::optional<std::string>& base_dir) {
    if (path.empty()) throw std::runtime_error("the path is empty");
    if (path.find('\0') != std::string::npos) throw std::runtime_error(path_nul_text);
    fs::path p(path);
    if (p.is_absolute()) return p;
    if (!base_dir)
        throw std::runtime_error("the path `" + shown(path) + "` is relative: give an absolute path or a base folder (baseDir)");
    static const std::pair<const char*, const char*> names[] = {
        {"home", "$HOME"}, {"desktop", "$DESKTOP"}, {"download", "$DOWNLOAD"}, {"document", "$DOCUMENT"}};
    for (const auto& [name, var] : names) {
        if (*base_dir != name) continue;
        fs::path folder = scope_folder(app, var);
        if (folder.empty()) throw std::runtime_error("the " + *base_dir + " folder is unknown on this computer");
        return folder / p;
    }
    throw std::runtime_error("unknown base folder `" + shown(*base_dir) + "` (home, desktop, download or document)");
}

namespace {

FsScope fs_scope_of(App& app) {
    const ScopeLists* lists = app.context().access_authority ? app.context().access_authority->global_scope("fs") : nullptr;
    return FsScope(lists, [&](const std::string& var) { return scope_folder(app, var); });
}

}  // namespace

ScopedPath check_fs_path(App& app, const std::string& path, const std::optional<std::string>& base_dir) {
    fs::path absolute = page_path(app, path, base_dir);
    return fs_scope_of(app).check(absolute);
}

void App::note_picked_paths(const std::vector<std::string>& paths, bool for_saving) {
    std::lock_guard lk(picked_m_);
    auto& into = for_saving ? picked_to_save_ : picked_to_open_;
    for (const auto& p : paths) {
        fs::path path = base::sys::utf8_path(p);
        if (path.is_absolute()) into.insert(path.lexically_normal());
    }
}

bool App::was_picked(const fs::path& path, bool for_saving) const {
    std::lock_guard lk(picked_m_);
    const auto& in = for_saving ? picked_to_save_ : picked_to_open_;
    return in.count(path.lexically_normal()) > 0;
}

fs::path own_file_path(App& app, const std::string& text, bool for_writing) {
    namespace sys = base::sys;
    if (text.find('\0') != std::string::npos) throw std::runtime_error(path_nul_text);
    if (text.empty()) throw sys::OsError(sys::error_not_found);  // as opening "" would say
    std::error_code ec;
    fs::path absolute = fs::absolute(sys::utf8_path(text), ec);
    if (ec) throw sys::OsError(ec.value());
    // A name too long, a loop of links: the system's text, before any look at the scope.
    auto kind = fs::symlink_status(absolute, ec).type();
    if (ec && kind != fs::file_type::not_found) throw sys::OsError(ec.value());
    // The picked path is opened as it was picked: "a/link/../b" is not "a/b".
    if (app.was_picked(absolute, for_writing)) {
        // The person's own choice; only what cannot hold a file is refused.
        auto target = fs::status(absolute.lexically_normal(), ec).type();
        if (for_writing && target != fs::file_type::regular && target != fs::file_type::not_found)
            throw std::runtime_error(sys::not_regular_text);
        return absolute.lexically_normal();
    }
    FsScope scope = fs_scope_of(app);
    if (for_writing && !fs::exists(absolute.parent_path(), ec)) {
        // A new file in a folder that does not exist: the system's own
        // answer, when the nearest folder that does exist is inside the scope.
        fs::path existing = absolute.parent_path();
        while (!existing.empty() && existing != existing.root_path() && !fs::exists(existing, ec))
            existing = existing.parent_path();
        try {
            scope.check(existing);
        } catch (const ScopeError&) {
            throw ScopeError("forbidden path: " + shown(absolute.string()));
        }
        throw sys::OsError(sys::error_not_found);
    }
    ScopedPath checked = scope.check(absolute);
    try {
        // A folder is not written over: its temporary file would lie beside it, maybe outside the scope.
        if (platform::stat_beneath(checked.root, checked.relative).is_dir && for_writing)
            throw sys::OsError(sys::error_is_directory);
    } catch (const sys::OsError& e) {
        if (!(for_writing && e.code == sys::error_not_found)) throw;  // a new file is written
    }
    return checked.canonical;
}

}  // namespace korvo::fw
