// The client side of the transfer benchmark, moving a file the way the
// file-store commands do: an upload streams a multipart form from disk, a
// download streams the body into a temporary file that replaces the target.
//   korvo-bench-transfer-client upload URL FILE
//   korvo-bench-transfer-client download URL TARGET
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/file_writer.hpp"
#include "net/http.hpp"

using namespace korvo;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s upload|download URL PATH\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1], url = argv[2], path = argv[3];
    net::HttpClient client;
    net::HttpRequest req;
    req.url = url;
    req.bearer = "bench";
    std::uint64_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    try {
        if (mode == "upload") {
            auto form = net::multipart_form();
            net::multipart_add_file(form, "file", path, "bench.bin", net::mime_from_path(path));
            bytes = form.parts[0].file_length;
            req.method = "POST";
            req.body = std::move(form);
            auto res = client.send(req);
            if (!res.has_reply()) throw *res.error();
            if (!res->success()) throw std::runtime_error(net::status_text(res->status));
        } else {
            base::AtomicFileWriter out(path);
            auto res = client.send_to(req, [&](const char* d, std::size_t n) {
                out.write(d, n);
                bytes += n;
                return true;
            });
            if (!res.has_reply()) throw *res.error();
            if (!res || !res->success()) throw std::runtime_error("download failed");
            out.commit();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu bytes in %.3f s\n", static_cast<unsigned long long>(bytes), secs);
}
