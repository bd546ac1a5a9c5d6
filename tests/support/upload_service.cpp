#include "support/upload_service.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "net/json.hpp"
#include "net/url.hpp"

namespace korvo::test {

std::string UploadService::Request::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

UploadService::UploadService(std::string storage) : storage_url(std::move(storage)) {
    server_.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_keep_alive_timeout(1);
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        Request r{req.method, req.path, req.body, {}};
        for (const auto& [k, v] : req.headers) {
            std::string lower = k;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            r.headers.emplace(lower, v);
        }
        Handler h;
        {
            std::lock_guard lk(m_);
            log_.push_back(r);
            auto it = handlers_.find(req.path);
            if (it != handlers_.end()) h = it->second;
        }
        Reply reply;
        if (h) {
            reply = h(r);
        } else if (req.path == "/files/upload/request") {
            reply = default_upload_reply(r);
        }
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
    };
    server_.Post(".*", serve);
    server_.Put(".*", serve);
    server_.Get(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
}

UploadService::~UploadService() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string UploadService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void UploadService::on(const std::string& path, Handler handler) {
    std::lock_guard lk(m_);
    handlers_[path] = std::move(handler);
}

std::vector<UploadService::Request> UploadService::requests() const {
    std::lock_guard lk(m_);
    return log_;
}

std::vector<UploadService::Request> UploadService::requests_to(const std::string& path) const {
    std::vector<Request> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void UploadService::clear() {
    std::lock_guard lk(m_);
    log_.clear();
}

UploadService::Reply UploadService::default_upload_reply(const Request& r) {
    auto body = json::parse(r.body, nullptr, false);
    std::string key;
    if (body.is_object()) {
        std::string folder = body.value("folderPath", ""), name = body.value("filename", "");
        std::size_t start = 0;
        while (start <= folder.size()) {
            auto end = folder.find('/', start);
            if (end == std::string::npos) end = folder.size();
            if (end > start) key += net::percent_encode(folder.substr(start, end - start)) + "/";
            start = end + 1;
        }
        key += net::percent_encode(name);
    }
    int n;
    {
        std::lock_guard lk(m_);
        n = ++uploads_;
    }
    json reply{{"ok", true},
               {"uploadUrl", storage_url + "/" + key + "?X-Amz-Expires=900&X-Amz-Signature=0123abcd"},
               {"confirmData", {{"key", key}, {"upload", n}}}};
    return {200, reply.dump(), "application/json", {}};
}

}  // namespace korvo::test
