/*
 * Registers GET routes that serve HTML pages and static files from the configured pages directory,
 * reading each file from disk on every request. Fixed page routes go through page, and /static
 * names are checked before being joined to the directory.
 */
#include <fstream>
#include <sstream>

#include "devservice/devservice.hpp"

namespace korvo::devservice {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void page(DevService& s, const std::string& pattern, const std::string& file) {
    std::string path = s.options().pages_dir + "/" + file;  // fixed names only
    // The path is captured by value and read per request, so edited files show up without
    // re-registering routes.
    s.server().Get(pattern, [path](const httplib::Request&, httplib::Response& res) {
        res.set_content(read_file(path), "text/html; charset=utf-8");
    });
}

}  // namespace

void add_pages(DevService& s) {
    page(s, "/", "login.html");
    page(s, "/login", "login.html");
    page(s, "/inicio", "inicio.html");
    page(s, "/sincronizar", "sincronizar.html");
    page(s, "/carpeta", "carpeta.html");
    page(s, "/tablero", "module.html");
    // The group matches three paths, all served the same module.html.
    page(s, "/(mensajes|correo|calendario)", "module.html");
    std::string dir = s.options().pages_dir;
    s.server().Get("/static/([A-Za-z0-9_.-]+)", [dir](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        // The regex already excludes '/', but its character class allows dots, so this rejects any
        // name containing "..", including harmless ones like "a..b".
        if (name.find("..") != std::string::npos || name.find('/') != std::string::npos) {
            res.status = 404;
            return;
        }
        // Only a ".js" suffix gives text/javascript; anything else, such as "logo.png", is
        // labelled text/css.
        std::string type = name.size() > 3 && name.substr(name.size() - 3) == ".js" ? "text/javascript" : "text/css";
        res.set_content(read_file(dir + "/" + name), type);
    });
}

}  // namespace korvo::devservice
