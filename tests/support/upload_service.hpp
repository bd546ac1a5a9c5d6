#pragma once
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvo::test {

// A stand-in for the service's sync routes ("/folders/create",
// "/files/upload/request", "/files/upload/confirm") on a free loopback port
// that records every request and answers as each test tells it.
class UploadService {
public:
    struct Request {
        std::string method, path, body;
        std::multimap<std::string, std::string> headers;  // names in lower case
        std::string header(const std::string& lower_name) const;
        bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
    };
    struct Reply {
        int status = 200;
        std::string body = "{\"ok\":true}";
        std::string content_type = "application/json";
        std::chrono::milliseconds delay{0};  // held back this long before the answer
    };
    using Handler = std::function<Reply(const Request&)>;

    // `storage_url`: the bucket address that the default upload request
    // answer points into ("{storage_url}/{folderPath}/{filename}", encoded).
    explicit UploadService(std::string storage_url = "");
    ~UploadService();

    std::string base_url() const;
    void on(const std::string& path, Handler handler);  // replaces the answer of one route
    std::vector<Request> requests() const;
    std::vector<Request> requests_to(const std::string& path) const;
    void clear();

    // The default answer to an upload request: ok, the storage address of the
    // file and confirmData {"key": ..., "upload": n}.
    Reply default_upload_reply(const Request& r);
    std::string storage_url;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex m_;
    std::vector<Request> log_;
    std::map<std::string, Handler> handlers_;
    int uploads_ = 0;
};

}  // namespace korvo::test
