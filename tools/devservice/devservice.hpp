#pragma once
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace korvo::devservice {

struct Options {
    std::string host = "127.0.0.1";
    int port = 29600;  // 0: any free port
    std::string pages_dir = KORVO_DEVSERVICE_PAGES;
};

// The local stand-in for the Korvo service: its pages (which use the client's
// page API) and the JSON API the client calls.
class DevService {
public:
    explicit DevService(Options options = {});
    ~DevService();

    // Binds and serves on a thread of its own; returns the bound port.
    // Throws std::runtime_error when the address cannot be bound.
    int start();
    void stop();
    // Serves on the calling thread until stop().
    void serve_forever();

    std::string base_url() const;
    int port() const { return port_; }
    httplib::Server& server() { return server_; }
    const Options& options() const { return options_; }

private:
    void bind();
    Options options_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Route groups; each lives in a file of its own.
void add_pages(DevService& service);
void add_acl_pages(DevService& service);
void add_files_api(DevService& service);  // login and the file store

}  // namespace korvo::devservice
