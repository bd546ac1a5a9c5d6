// A loopback peer for the transfer benchmark: takes uploads (multipart or
// plain) and throws the bytes away, serves downloads of any length, and keeps
// nothing in memory. Prints its port, then serves until killed.
//   korvo-bench-transfer-server
#include <httplib.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

int main() {
    httplib::Server srv;
    srv.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    srv.set_payload_max_length(static_cast<std::size_t>(-1));
    auto take = [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        unsigned long long n = 0;
        auto count = [&n](const char*, std::size_t len) {
            n += len;
            return true;
        };
        if (req.is_multipart_form_data())
            reader([](const httplib::MultipartFormData&) { return true; }, count);
        else
            reader(count);
        res.set_content("{\"ok\":true,\"received\":" + std::to_string(n) + "}", "application/json");
    };
    srv.Post("/upload", take);
    srv.Put("/upload", take);
    static const std::string block(1 << 20, 'k');
    srv.Get("/download", [](const httplib::Request& req, httplib::Response& res) {
        std::size_t size = std::stoull(req.get_param_value("size"));
        res.set_content_provider(size, "application/octet-stream",
                                 [size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::size_t n = std::min(block.size(), size - offset);
                                     return sink.write(block.data(), n);
                                 });
    });
    int port = srv.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    srv.listen_after_bind();
}
