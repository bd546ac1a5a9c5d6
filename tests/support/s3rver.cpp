#include "support/s3rver.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvo::test {

namespace fs = std::filesystem;

namespace {
fs::path s3rver_program() {
#ifdef KORVO_SOURCE_DIR
    fs::path p = fs::path(KORVO_SOURCE_DIR) / "tools/node_modules/.bin/s3rver";
#else
    fs::path p = "tools/node_modules/.bin/s3rver";
#endif
    if (!fs::exists(p)) throw std::runtime_error("s3rver is not installed: run scripts/deps.sh (" + p.string() + ")");
    return p;
}
}  // namespace

S3rver::S3rver(std::string bucket) : bucket_(std::move(bucket)) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("korvo-s3rver-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    auto program = s3rver_program().string();

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args{program, "-d", dir_.string(), "-a", "127.0.0.1", "-p", "0", "--configure-bucket", bucket_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The server goes with the test process, however that one ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) _exit(1);
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start s3rver");
    }
    pid_ = pid;

    // It prints "S3rver listening on 127.0.0.1:{port}" once it serves.
    std::string seen;
    static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    std::smatch m;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[512];
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (std::regex_search(seen, m, listening)) {
            port_ = std::stoi(m[1]);
            break;
        }
    }
    // Keep draining its log so that it never blocks on a full pipe.
    std::thread([fd = out[0]] {
        char b[4096];
        while (::read(fd, b, sizeof b) > 0) {
        }
        ::close(fd);
    }).detach();
    if (port_ == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("s3rver did not start: " + seen);
    }
}

S3rver::~S3rver() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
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
