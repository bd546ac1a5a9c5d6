#include "support/s3rver.hpp"

#include <httplib.h>

#include <chrono>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/os.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"

namespace korvo::test {

namespace fs = std::filesystem;

namespace {
fs::path s3rver_program() {
    fs::path p = source_dir() / "tools/node_modules/.bin/s3rver";
    if (!fs::exists(p)) throw std::runtime_error("s3rver is not installed: run scripts/deps.sh (" + p.string() + ")");
    return p;
}

// It prints "S3rver listening on 127.0.0.1:{port}" once it serves.
int listening_port(const std::string& log) {
    static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    std::smatch m;
    return std::regex_search(log, m, listening) ? std::stoi(m[1]) : 0;
}
}  // namespace

S3rver::S3rver(std::string bucket) : bucket_(std::move(bucket)) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("korvo-s3rver-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    auto program = s3rver_program().string();

#ifdef _WIN32
    // The script runs on the build machine's Node.js, which wine starts as a
    // host program; its data folder is given as a host path.
    fs::create_directories(dir_ / "data");
    host_ = std::make_unique<HostProcess>(
        std::vector<std::string>{host_tool("node"), host_path(program), "-d", host_path(dir_ / "data"), "-a", "127.0.0.1",
                                 "-p", "0", "--configure-bucket", bucket_},
        dir_);
    std::string seen;
    test::eventually(
        [&] {
            bool ended = host_->ended();
            seen = host_->output();
            return (port_ = listening_port(seen)) != 0 || ended;
        },
        std::chrono::seconds(60));
    if (port_ == 0) {
        host_.reset();
        throw std::runtime_error("s3rver did not start: " + seen);
    }
#else
    // The script runs on the build machine's Node.js.
    std::vector<std::string> args{host_tool("node"), program, "-d", dir_.string(), "-a", "127.0.0.1", "-p", "0",
                                  "--configure-bucket", bucket_};
    child_ = std::make_unique<ChildProcess>(args);

    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[512];
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t n = child_->read(buf, sizeof buf);
        if (n == 0) break;
        seen.append(buf, n);
        if ((port_ = listening_port(seen)) != 0) break;
    }
    // Keep draining its log so that it never blocks on a full pipe.
    child_->drain();
    if (port_ == 0) {
        child_.reset();
        throw std::runtime_error("s3rver did not start: " + seen);
    }
#endif
}

S3rver::~S3rver() {
#ifdef _WIN32
    host_.reset();
    // The host's Node.js names the data's folders after the object keys, in
    // host names: a key's folder may hold a quote or a control character.
    // Wine lists such a name as it is but takes no path that holds it, and
    // libstdc++'s remove_all for Windows tries an entry that its remove
    // cannot find (no error, nothing removed) again for ever. The host's own
    // rm takes the folder away instead.
    try {
        run_program({"rm", "-rf", "--", host_path(dir_)});
    } catch (const std::exception&) {
    }
#else
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
#endif
}

std::string S3rver::bucket_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + bucket_; }

std::optional<S3rver::Object> S3rver::get(const std::string& key) const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/" + bucket_ + "/" + key);
    if (!r || r->status != 200) return std::nullopt;
    return Object{r->body, r->get_header_value("Content-Type")};
}

std::vector<std::string> S3rver::keys() const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/" + bucket_ + "?list-type=2&max-keys=100000");
    std::vector<std::string> out;
    if (!r || r->status != 200) return out;
    static const std::regex key(R"(<Key>([^<]*)</Key>)");
    for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), key); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

namespace {
devservice::Options store_options(const S3rver& s3) {
    devservice::Options o;
    o.port = 0;
    o.storage_url = s3.bucket_url();
    return o;
}
}  // namespace

DevServiceWithStore::DevServiceWithStore() : dev(store_options(s3)) { dev.start(); }

}  // namespace korvo::test
