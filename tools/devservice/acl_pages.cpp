#include <fstream>
#include <sstream>

#include "devservice/devservice.hpp"

namespace korvo::devservice {

// "/acl-check": a page that calls store commands the client admits and one it
// refuses, and shows what came back.
void add_acl_pages(DevService& s) {
    std::string path = s.options().pages_dir + "/acl-check.html";
    s.server().Get("/acl-check", [path](const httplib::Request&, httplib::Response& res) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        res.set_content(ss.str(), "text/html; charset=utf-8");
    });
}

}  // namespace korvo::devservice
