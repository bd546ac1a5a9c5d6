/*
 * Gives pages access to files beneath the folders of the "fs" scope. Each command runs as a task:
 * it reads its options, turns `path` and `baseDir` into a checked ScopedPath through fs_call_path,
 * and then opens, lists, reads, inspects or writes through the platform's beneath calls. A file a
 * page opens becomes a FileResource in the application's resource table, tied to its window and
 * page, and write and read_file reach it by rid. read_scoped_file reads a whole file up to a limit
 * and serves the image plug-in as well.
 */
#include "framework/plugins/fs.hpp"

#include <algorithm>
#include <mutex>

#include "framework/app.hpp"
#include "framework/fs_scope.hpp"
#include "base/base64.hpp"
#include "platform/beneath.hpp"

namespace korvo::fw {

namespace {

// An open file of a page.
class FileResource final : public Resource {
public:
    explicit FileResource(std::unique_ptr<platform::BeneathFile> f) : file_(std::move(f)) {}
    // Reads until `length` bytes have come or the file returns 0, so one call can take several
    // platform reads; near the end of the file the text is shorter, and empty once nothing is
    // left. The lock keeps concurrent tasks on the same rid from interleaving their reads and
    // writes.
    std::string read(std::uint64_t length) {
        std::lock_guard lk(m_);
        std::string out(length, '\0');
        std::size_t got = 0;
        while (got < length) {
            std::size_t n = file_->read(out.data() + got, length - got);
            if (n == 0) break;
            got += n;
        }
        out.resize(got);
        return out;
    }
    void write(std::string_view data) {
        std::lock_guard lk(m_);
        file_->write(data);
    }

private:
    std::mutex m_;
    std::unique_ptr<platform::BeneathFile> file_;
};

json options_of(const InvokeCall& call) {
    json o = arg_value(call, "options");
    // An absent or null `options` counts as an empty object, so every option then takes its
    // fallback.
    if (o.is_null()) return json::object();
    if (!o.is_object()) throw ArgError("invalid args `options` for command `" + call.name + "`: expected an object");
    return o;
}

bool flag(const json& options, const char* key, bool fallback) {
    auto it = options.find(key);
    // A missing or null key gives `fallback`; only a JSON boolean is accepted, so "true" as text
    // or the number 1 throws.
    if (it == options.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) throw ArgError(std::string("the option `") + key + "` must be true or false");
    return it->get<bool>();
}

std::optional<std::string> base_dir(const json& options) {
    auto it = options.find("baseDir");
    if (it == options.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ArgError("the option `baseDir` must be a text");
    return it->get<std::string>();
}

// The bytes a page sends: `data` in base64, or `text` as UTF-8.
std::string contents(const InvokeCall& call) {
    // When both are given, `text` wins and `data` is not read.
    if (auto text = arg_optional_text(call, "text")) return *text;
    std::string data = arg_text(call, "data");
    auto bytes = base::base64_decode(data);
    if (!bytes) throw ArgError("the data is not base64");
    return *bytes;
}

// The answer for bytes read: base64, or the text itself when asked for UTF-8.
json bytes_answer(const std::string& bytes, const json& options) {
    auto it = options.find("encoding");
    // Base64 is the default, for a missing or null `encoding` as well.
    if (it == options.end() || it->is_null() || *it == "base64") return json(base::base64_encode(bytes));
    if (*it != "utf8") throw ArgError("the option `encoding` must be \"base64\" or \"utf8\"");
    json text(bytes);
    // Serialising is done only for its check: the JSON library throws on a string that is not
    // valid UTF-8, and that is reported as a file that is not text.
    try {
        (void)text.dump();
    } catch (const json::exception&) {
        throw std::runtime_error("the file is not UTF-8 text");
    }
    return text;
}

ordered_json facts_answer(const platform::FileFacts& f) {
    ordered_json o;
    o["isFile"] = f.is_file;
    o["isDirectory"] = f.is_dir;
    o["isSymlink"] = f.is_symlink;
    o["size"] = f.size;
    o["mtime"] = f.mtime_ms;
    o["atime"] = f.atime_ms;
    o["ctime"] = f.ctime_ms;
    o["readonly"] = f.readonly;
    o["mode"] = f.mode;
    o["nlink"] = f.nlink;
    return o;
}


// Opens (or makes) the file only for a page that is still there: the task may
// have waited for a worker while the window showed another document.
std::uint64_t add_file(const InvokeCall& call, const ScopedPath& p, const platform::OpenOptions& o) {
    // Done before open_beneath, so create cannot make or empty a file on behalf of a page that is
    // no longer there.
    call.app->resources().check_document(call.window_label, call.page_id);
    auto file = platform::open_beneath(p.root, p.relative, o);
    return call.app->resources().add(std::make_shared<FileResource>(std::move(file)), call.window_label, call.page_id);
}

}  // namespace

ScopedPath fs_call_path(const InvokeCall& call) {
    return check_fs_path(*call.app, arg_text(call, "path"), base_dir(options_of(call)));
}

std::string read_scoped_file(const ScopedPath& p, std::uint64_t limit, const std::string& too_large) {
    auto file = platform::open_beneath(p.root, p.relative, {.read = true});
    // A file already over the limit is refused before any byte is read.
    std::uint64_t size = file->facts().size;
    if (size > limit) throw std::runtime_error(too_large);
    // Room for what the file holds and one byte more, which tells whether it
    // grew after the check; past that the buffer grows as the file does, up
    // to one byte over the limit.
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        // Example with limit 10: a file checked at 10 bytes gets an 11-byte buffer; if it has
        // grown meanwhile, the 11th byte fills it, got is 11 > 10 and the read stops with
        // too_large. Under the limit the buffer doubles, capped at limit + 1, so at most one byte
        // past the limit is ever read.
        if (got == out.size()) {
            if (got > limit) throw std::runtime_error(too_large);
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, std::uint64_t(got) * 2)));
        }
        std::size_t n = file->read(out.data() + got, out.size() - got);
        if (n == 0) break;
        got += n;
    }
    if (got > limit) throw std::runtime_error(too_large);
    out.resize(got);
    return out;
}

namespace {

// Every command touches the disk, so each runs as a task.
const CommandHandlers<App> fs_commands = {
    {"write", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         auto rid = arg_unsigned(call, "rid");
         std::string data = contents(call);
         // The lock inside FileResource::write keeps this write from interleaving with another
         // task's read or write on the same rid.
         app.resources().get_as<FileResource>(rid, call.window_label)->write(data);
         call.resolve(json(data.size()));
     }},
    {"create", RunsOn::task,
     [](App&, const InvokeCall& call) {
         options_of(call);
         ScopedPath p = fs_call_path(call);
         // create opens for reading and writing, makes the file when it is missing and empties one
         // that exists.
         call.resolve(json(add_file(call, p, {.read = true, .write = true, .truncate = true, .create = true})));
     }},
    {"open", RunsOn::task,
     [](App&, const InvokeCall& call) {
         json options = options_of(call);
         ScopedPath p = fs_call_path(call);
         platform::OpenOptions o;
         // Without options the file opens read-only; each flag must be a boolean when it is given.
         o.read = flag(options, "read", true);
         o.write = flag(options, "write", false);
         o.append = flag(options, "append", false);
         o.truncate = flag(options, "truncate", false);
         o.create = flag(options, "create", false);
         o.create_new = flag(options, "createNew", false);
         // Example: {read: false} alone leaves no access and is refused here, before anything is
         // opened.
         if (!o.read && !o.write && !o.append) throw ArgError("open needs read, write or append access");
         call.resolve(json(add_file(call, p, o)));
     }},
    {"read_dir", RunsOn::task,
     [](App&, const InvokeCall& call) {
         options_of(call);
         ScopedPath p = fs_call_path(call);
         auto entries = platform::read_dir_beneath(p.root, p.relative);
         // Sorted by name with plain string comparison, so the listing comes back in one order
         // whatever order the platform gives.
         std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
         ordered_json out = ordered_json::array();
         for (const auto& e : entries)
             out.push_back({{"name", e.name}, {"isDirectory", e.is_dir}, {"isFile", e.is_file}, {"isSymlink", e.is_symlink}});
         call.resolve(out);
     }},
    // A chunk of an open file by its rid, or a whole file by its path.
    {"read_file", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         json options = options_of(call);
         // A numeric `rid` selects the chunk path; anything else, a missing rid included, falls
         // through to reading by `path`.
         if (arg_value(call, "rid").is_number()) {
             auto rid = arg_unsigned(call, "rid");
             std::uint64_t length = FsPlugin::chunk_default;
             if (!arg_value(call, "length").is_null()) length = arg_unsigned(call, "length");
             // Example: no `length` reads 1 MiB; 0 or anything above 16 MiB is refused.
             if (length == 0 || length > FsPlugin::chunk_limit)
                 throw ArgError("the length must lie between 1 and " + std::to_string(FsPlugin::chunk_limit) + " bytes");
             auto file = app.resources().get_as<FileResource>(rid, call.window_label);
             // An answer shorter than the length, or empty, comes from reaching the end of the
             // file, as FileResource::read stops there.
             call.resolve(bytes_answer(file->read(length), options));
             return;
         }
         ScopedPath p = fs_call_path(call);
         // A whole file is limited to whole_file_limit (64 MiB); anything larger must go through
         // open and chunked reads.
         call.resolve(bytes_answer(
             read_scoped_file(p, FsPlugin::whole_file_limit, "the file is larger than 64 MiB: open it and read it in chunks"),
             options));
     }},
    {"stat", RunsOn::task,
     [](App&, const InvokeCall& call) {
         options_of(call);
         ScopedPath p = fs_call_path(call);
         call.resolve(facts_answer(platform::stat_beneath(p.root, p.relative)));
     }},
    {"write_file", RunsOn::task,
     [](App&, const InvokeCall& call) {
         json options = options_of(call);
         ScopedPath p = fs_call_path(call);
         std::string data = contents(call);
         // With append, `create` defaults to true and `createNew` to false, the same fallbacks as
         // the whole-file write below.
         if (flag(options, "append", false)) {
             auto file = platform::open_beneath(
                 p.root, p.relative, {.append = true, .create = flag(options, "create", true), .create_new = flag(options, "createNew", false)});
             file->write(data);
         } else {
             platform::write_file_beneath(p.root, p.relative, data, flag(options, "create", true),
                                          flag(options, "createNew", false));
         }
         call.resolve(json());
     }},
};

}  // namespace

bool FsPlugin::invoke(const std::string& command, InvokeCall& call) {
    return fs_commands.run(command, *call.app, call);
}

}  // namespace korvo::fw
