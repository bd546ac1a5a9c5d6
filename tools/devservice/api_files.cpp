// The devservice's login and file-store API, with its file index in memory
// (and kept in a file when the options name one), and the file-store page.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <sodium.h>

#include "base/base64.hpp"
#include "base/file_writer.hpp"
#include "base/sys.hpp"
#include "devservice/devservice.hpp"
#include "net/json.hpp"

namespace korvo::devservice {

namespace {

struct Item {
    std::string id;
    std::string name;
    bool folder = false;
    std::optional<std::string> parent;
    std::string content;
    std::string mime;
    std::string modified;
    // A file the folder sync put into the storage: its size and object key
    // there (the content is read from the storage when downloaded).
    std::optional<std::uint64_t> stored_size;
    std::string storage_key;
};

struct FileStore {
    std::mutex m;
    // Tokens carry a keyed hash of their random part, so that a restarted
    // service (same key file) still knows the sessions it handed out.
    std::string token_key;
    std::map<std::string, Item> items;  // changed only through add and erase
    long next_id = 1;

    std::string new_id() { return std::to_string(next_id++); }

    // The items of each folder by kind and name, so that a confirmed upload
    // finds its folders and the file it replaces at the same cost however
    // many items the store holds.
    using Place = std::tuple<std::optional<std::string>, bool, std::string>;
    std::map<Place, std::set<std::string>> by_place;

    void add(const Item& it) {
        by_place[Place{it.parent, it.folder, it.name}].insert(it.id);
        items.emplace(it.id, it);
        changed();
    }
    void erase(const std::string& id) {
        auto it = items.find(id);
        if (it == items.end()) return;
        auto place = by_place.find(Place{it->second.parent, it->second.folder, it->second.name});
        if (place != by_place.end() && place->second.erase(id) && place->second.empty()) by_place.erase(place);
        items.erase(it);
        changed();
    }
    // The ids at a place, in the order of `items`.
    std::vector<std::string> at(const std::optional<std::string>& parent, bool folder, const std::string& name) const {
        auto place = by_place.find(Place{parent, folder, name});
        if (place == by_place.end()) return {};
        return {place->second.begin(), place->second.end()};
    }

    // The index on disk, so that a restarted service still lists what it was
    // sent: rewritten whole (aside, then renamed into place) by a thread of
    // its own after changes, so that a burst of changes costs one write, not
    // one each. Empty: the index lives as long as the service.
    std::string index_file;
    std::condition_variable index_changed;
    bool unsaved = false, closing = false;
    std::thread writer;

    void changed() {  // with `m` held
        if (index_file.empty()) return;
        unsaved = true;
        index_changed.notify_one();
    }
    void keep_index(std::string file) {
        index_file = std::move(file);
        if (!index_file.empty()) writer = std::thread([this] { write_changes(); });
    }
    void write_changes() {
        std::unique_lock lk(m);
        for (;;) {
            index_changed.wait(lk, [&] { return unsaved || closing; });
            if (!unsaved) return;
            unsaved = false;
            std::string text = index_json().dump();
            lk.unlock();
            try {
                base::AtomicFileWriter out(index_file, 0600);
                out.write(text.data(), text.size());
                out.commit();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "korvo-devservice: cannot keep the file index in %s: %s\n", index_file.c_str(),
                             e.what());
            }
            lk.lock();
        }
    }
    ~FileStore() {
        {
            std::lock_guard lk(m);
            closing = true;
        }
        index_changed.notify_one();
        if (writer.joinable()) writer.join();
    }

    json index_json() const {
        json list = json::array();
        for (const auto& [_, it] : items) {
            json j = {{"id", it.id},
                      {"name", it.name},
                      {"folder", it.folder},
                      {"parent", it.parent ? json(*it.parent) : json(nullptr)},
                      {"mime", it.mime},
                      {"modified", it.modified}};
            if (!it.content.empty()) j["content"] = base::base64_encode(it.content);
            if (it.stored_size) j["storedSize"] = *it.stored_size, j["storageKey"] = it.storage_key;
            list.push_back(std::move(j));
        }
        return {{"nextId", next_id}, {"items", std::move(list)}};
    }
    // Takes the items of an index that index_json() wrote; false, and
    // nothing taken, when it is not one.
    bool take_index(const json& index) {
        if (!index.is_object() || !index.value("nextId", json()).is_number_integer() ||
            !index.value("items", json()).is_array())
            return false;
        std::vector<Item> read;
        for (const auto& j : index["items"]) {
            auto text = [&](const char* key) { return j.is_object() && j.value(key, json()).is_string(); };
            if (!text("id") || !text("name") || !text("mime") || !text("modified") ||
                !j.value("folder", json()).is_boolean())
                return false;
            Item it{j["id"], j["name"], j["folder"].get<bool>(), std::nullopt, "", j["mime"], j["modified"]};
            if (j.value("parent", json()).is_string()) it.parent = j["parent"].get<std::string>();
            if (text("content")) {
                auto bytes = base::base64_decode(j["content"].get<std::string>());
                if (!bytes) return false;
                it.content = std::move(*bytes);
            }
            if (j.value("storedSize", json()).is_number_unsigned() && text("storageKey")) {
                it.stored_size = j["storedSize"].get<std::uint64_t>();
                it.storage_key = j["storageKey"];
            }
            read.push_back(std::move(it));
        }
        for (const auto& it : read) add(it);
        next_id = index["nextId"].get<long>();
        return true;
    }
};

// The index kept in `file`, when there is one to take. One that cannot be
// read is moved aside ("{file}.damaged") and the service starts afresh.
bool read_index(FileStore& fs, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    if (fs.take_index(json::parse(text, nullptr, false))) return true;
    std::error_code ec;
    std::filesystem::rename(file, file + ".damaged", ec);
    std::fprintf(stderr, "korvo-devservice: the file index %s could not be read; it is now %s.damaged\n", file.c_str(),
                 file.c_str());
    return false;
}

std::string now_text() { return base::sys::utc_time_text(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ"); }

std::string random_hex() {
    std::random_device rd;
    std::ostringstream s;
    for (int i = 0; i < 4; ++i) s << std::hex << std::setw(8) << std::setfill('0') << rd();
    return s.str();
}

std::string fmt_hex(unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 15]};
}

// The e-mail address a token of new_token() names; empty for one that names none.
std::string token_email(const std::string& token) {
    auto dash = token.find('-', 4), dot = token.find('.');
    if (dash == std::string::npos || dot == std::string::npos || dash > dot || (dot - dash - 1) % 2) return {};
    std::string email;
    for (std::size_t i = dash + 1; i + 1 < dot; i += 2) {
        unsigned value = 0;
        if (std::sscanf(token.c_str() + i, "%2x", &value) != 1) return {};
        email += static_cast<char>(value);
    }
    return email;
}

json user_json(const std::string& email) {
    return {{"id", 1}, {"email", email}, {"name", email.substr(0, email.find('@'))}};
}

std::string token_mac(const std::string& key, const std::string& nonce) {
    unsigned char mac[16];
    crypto_generichash(mac, sizeof mac, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(),
                       reinterpret_cast<const unsigned char*>(key.data()), key.size());
    std::ostringstream s;
    for (unsigned char c : mac) s << std::hex << std::setw(2) << std::setfill('0') << int(c);
    return s.str();
}

// "dev-{random}-{hex of the user's e-mail address}.{keyed hash of the part
// before it}": the service knows whose session a token is, also after a
// restart.
std::string new_token(const FileStore& fs, const std::string& email) {
    std::string nonce = random_hex() + "-";
    for (unsigned char c : email) nonce += fmt_hex(c);
    return "dev-" + nonce + "." + token_mac(fs.token_key, nonce);
}

bool issued_token(const FileStore& fs, const std::string& token) {
    if (token.rfind("dev-", 0) != 0) return false;
    auto dot = token.find('.');
    if (dot == std::string::npos) return false;
    std::string nonce = token.substr(4, dot - 4), mac = token.substr(dot + 1);
    std::string want = token_mac(fs.token_key, nonce);
    return mac.size() == want.size() && sodium_memcmp(mac.data(), want.data(), mac.size()) == 0;
}

// The key that signs tokens: read from `path`, made there on first use (a
// file that appears at once whole: written aside, then linked into place).
// Without a path the key lives as long as the service.
std::string token_key(const std::string& path) {
    if (path.empty()) return random_hex();
    namespace fs = std::filesystem;
    auto read = [&] {
        std::ifstream in(path, std::ios::binary);
        std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return key;
    };
    std::string key = read();
    if (key.size() >= 32) return key;
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    fs::path aside = path + ".new-" + random_hex();
    {
        std::ofstream out(aside, std::ios::binary);
        out << random_hex();
    }
    fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, ec);
    fs::create_hard_link(aside, path, ec);
    fs::remove(aside, ec);
    key = read();
    if (key.size() < 32) throw std::runtime_error("cannot make the token key " + path);
    return key;
}

void send_json(httplib::Response& res, const json& value, int status = 200) {
    res.status = status;
    res.set_content(value.dump(), "application/json");
}

// The bearer token of a request, when it is one the service handed out.
bool authorised(FileStore& fs, const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    bool ok = auth.rfind(prefix, 0) == 0 && issued_token(fs, auth.substr(prefix.size()));
    if (!ok) send_json(res, {{"ok", false}, {"message", "No autorizado"}}, 401);
    return ok;
}

json item_json(const Item& it) {
    return {{"id", it.id},
            {"name", it.name},
            {"type", it.folder ? "folder" : "file"},
            {"size", it.folder ? json(nullptr) : json(it.stored_size.value_or(it.content.size()))},
            {"mimeType", it.folder ? json(nullptr) : json(it.mime)},
            {"modified", it.modified}};
}

void remove_tree(FileStore& fs, const std::string& id) {
    std::vector<std::string> children;
    for (const auto& [k, v] : fs.items)
        if (v.parent == id) children.push_back(k);
    for (const auto& c : children) remove_tree(fs, c);
    fs.erase(id);
}

std::string read_page(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

void add_files_api(DevService& s) {
    auto fs = std::make_shared<FileStore>();
    fs->token_key = token_key(s.options().token_key_file);
    const std::string& index = s.options().file_index_file;
    if (index.empty() || !read_index(*fs, index)) {
        Item welcome{"welcome", "Bienvenida.txt", false, std::nullopt, "Hola desde el servicio de desarrollo de Korvo.\n",
                     "text/plain", now_text()};
        Item docs{"docs", "Documentos", true, std::nullopt, "", "", now_text()};
        fs->add(welcome);
        fs->add(docs);
    }
    {
        std::lock_guard lk(fs->m);
        fs->keep_index(index);
        fs->changed();  // an index that is not there yet is written at once
    }
    auto& srv = s.server();

    // Synchronised files appear under their folder path, each folder made
    // on first use; a file synchronised again replaces the earlier one.
    s.publish_synced = [fs](const DevService::SyncedFile& f) {
        std::lock_guard lk(fs->m);
        std::optional<std::string> parent;
        std::size_t start = 0;
        while (start < f.folder_path.size()) {
            auto end = f.folder_path.find('/', start);
            if (end == std::string::npos) end = f.folder_path.size();
            std::string name = f.folder_path.substr(start, end - start);
            start = end + 1;
            if (name.empty()) continue;
            auto found = fs->at(parent, true, name);
            if (found.empty()) {
                Item dir{fs->new_id(), name, true, parent, "", "", now_text()};
                fs->add(dir);
                found.push_back(dir.id);
            }
            parent = found.front();
        }
        for (const auto& id : fs->at(parent, false, f.filename)) fs->erase(id);
        Item file{fs->new_id(), f.filename, false, parent, "", f.mime_type.empty() ? "application/octet-stream" : f.mime_type,
                  now_text(), f.size, f.key};
        fs->add(file);
    };

    std::string page = s.options().pages_dir + "/archivos.html";
    srv.Get("/archivos", [page](const httplib::Request&, httplib::Response& res) {
        res.set_content(read_page(page), "text/html; charset=utf-8");
    });

    // The browser login: the service's page in the user's browser. A good
    // login sends the browser on to the desktop client's loopback endpoint
    // with the new token, as the real service does.
    std::string browser_page = s.options().pages_dir + "/browser-login.html";
    auto browser_form = [browser_page](httplib::Response& res, const std::string& error, int status) {
        std::string html = read_page(browser_page);
        auto at = html.find("{{error}}");
        if (at != std::string::npos) html.replace(at, 9, error);
        res.status = status;
        res.set_content(html, "text/html; charset=utf-8");
    };
    srv.Get("/browser-login", [browser_form](const httplib::Request&, httplib::Response& res) { browser_form(res, "", 200); });
    srv.Post("/browser-login", [fs, browser_form](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("password") != "demo") return browser_form(res, "Credenciales incorrectas", 401);
        std::string token = new_token(*fs, req.get_param_value("email"));
        res.status = 303;
        res.set_header("Location", "http://127.0.0.1:29513/desktop-callback?token=" + token);
    });

    // Any e-mail address logs in with the password "demo".
    srv.Post("/auth/login", [fs](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.value("email", json()).is_string() || !body.value("password", json()).is_string())
            return send_json(res, {{"ok", false}, {"message", "Petición no válida"}}, 400);
        if (body["password"] != "demo")
            return send_json(res, {{"ok", false}, {"message", "Credenciales incorrectas"}}, 401);
        std::string email = body["email"];
        std::string token = new_token(*fs, email);
        send_json(res, {{"ok", true},
                        {"token", token},
                        {"refreshToken", "dev-refresh-" + random_hex()},
                        {"user", user_json(email)}});
    });

    // Whose session a token is: what the start page shows after a browser
    // login, which hands the client the token alone.
    srv.Get("/auth/usuario", [fs](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(*fs, req, res)) return;
        std::string email = token_email(req.get_header_value("Authorization").substr(7));
        if (email.empty()) return send_json(res, {{"ok", false}, {"message", "Usuario desconocido"}}, 404);
        send_json(res, {{"ok", true}, {"user", user_json(email)}});
    });

    srv.Get("/files/list", [fs](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(fs->m);
        if (!authorised(*fs, req, res)) return;
        std::optional<std::string> folder;
        if (req.has_param("path") && !req.get_param_value("path").empty()) folder = req.get_param_value("path");
        if (folder && (!fs->items.count(*folder) || !fs->items[*folder].folder))
            return send_json(res, {{"ok", false}, {"message", "Carpeta no encontrada"}}, 404);
        json files = json::array();
        for (const auto& [_, it] : fs->items)
            if (it.parent == folder) files.push_back(item_json(it));
        send_json(res, {{"ok", true}, {"files", files}});
    });

    const std::string storage = s.options().storage_url;
    srv.Get("/api/archivos/([^/]+)/download", [fs, storage](const httplib::Request& req, httplib::Response& res) {
        Item item;
        {
            std::lock_guard lk(fs->m);
            if (!authorised(*fs, req, res)) return;
            auto it = fs->items.find(req.matches[1]);
            if (it == fs->items.end() || it->second.folder)
                return send_json(res, {{"ok", false}, {"message", "Archivo no encontrado"}}, 404);
            item = it->second;
        }
        if (item.storage_key.empty()) return res.set_content(item.content, item.mime);
        // A synchronised file: its bytes are in the storage.
        auto slash = storage.find('/', storage.find("://") + 3);
        httplib::Client store(slash == std::string::npos ? storage : storage.substr(0, slash));
        auto got = store.Get((slash == std::string::npos ? "" : storage.substr(slash)) + "/" + item.storage_key);
        if (!got || got->status != 200)
            return send_json(res, {{"ok", false}, {"message", "El almacenamiento no entregó el archivo"}}, 502);
        res.set_content(got->body, item.mime);
    });

    srv.Delete("/api/archivos/([^/]+)", [fs](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(fs->m);
        if (!authorised(*fs, req, res)) return;
        std::string id = req.matches[1];
        if (!fs->items.count(id)) return send_json(res, {{"ok", false}, {"message", "No encontrado"}}, 404);
        remove_tree(*fs, id);
        res.status = 204;
    });

    srv.Post("/api/carpetas", [fs](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(fs->m);
        if (!authorised(*fs, req, res)) return;
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.value("nombre", json()).is_string() || body["nombre"].get<std::string>().empty())
            return send_json(res, {{"ok", false}, {"message", "Falta el nombre"}}, 400);
        std::optional<std::string> parent;
        if (body.value("carpeta_padre_id", json()).is_string() && !body["carpeta_padre_id"].get<std::string>().empty())
            parent = body["carpeta_padre_id"].get<std::string>();
        if (parent && (!fs->items.count(*parent) || !fs->items[*parent].folder))
            return send_json(res, {{"ok", false}, {"message", "Carpeta padre no encontrada"}}, 404);
        Item it{fs->new_id(), body["nombre"], true, parent, "", "", now_text()};
        fs->add(it);
        send_json(res, {{"ok", true}, {"id", it.id}, {"nombre", it.name}, {"carpeta_padre_id", parent ? json(*parent) : json(nullptr)}},
                  201);
    });

    srv.Post("/api/archivos/upload", [fs](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(fs->m);
        if (!authorised(*fs, req, res)) return;
        if (!req.has_file("file")) return send_json(res, {{"ok", false}, {"message", "Falta el archivo"}}, 400);
        auto file = req.get_file_value("file");
        std::optional<std::string> folder;
        if (req.has_file("carpeta_id") && !req.get_file_value("carpeta_id").content.empty())
            folder = req.get_file_value("carpeta_id").content;
        if (folder && (!fs->items.count(*folder) || !fs->items[*folder].folder))
            return send_json(res, {{"ok", false}, {"message", "Carpeta no encontrada"}}, 404);
        Item it{fs->new_id(), file.filename.empty() ? "file" : file.filename, false, folder, file.content,
                file.content_type.empty() ? "application/octet-stream" : file.content_type, now_text()};
        fs->add(it);
        send_json(res, {{"ok", true}, {"id", it.id}, {"name", it.name}, {"size", it.content.size()}}, 201);
    });
}

}  // namespace korvo::devservice
