/*
 * Fixtures for the update tests: a temporary folder, file and base64 helpers, and a minisign key
 * pair driven through the minisign program. It also holds an httplib server on a loopback port
 * that answers GET paths with replies the test sets. The handler records hits and the last headers
 * per path under the same mutex that set() takes. It copies the reply out under that lock and
 * serves it after releasing the lock, so slow replies block neither other requests nor the test.
 */
#include "support/update_fixtures.hpp"

#include "base/base64.hpp"
#include "support/eventually.hpp"

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/sys.hpp"
#include "support/os.hpp"

namespace korvo::testing {

namespace {

int tool_status(std::vector<std::string> argv) { return test::run_program(argv); }

void run_tool(std::vector<std::string> argv) {
    // Copied before argv is moved away, so the error can name the program.
    std::string name = argv[0];
    if (tool_status(std::move(argv)) != 0) throw std::runtime_error(name + " failed");
}

}  // namespace

UpdateTempDir::UpdateTempDir() {
    path_ = base::sys::make_temp_dir("korvo-update-test-");
}

UpdateTempDir::~UpdateTempDir() { test::remove_tree(path_); }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes, fs::perms mode) {
    {
        // The inner scope closes and flushes the stream before the permissions are changed.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    fs::permissions(p, mode);
}

std::string base64(const std::string& bytes) { return base::base64_encode(bytes); }

std::string unbase64(const std::string& text) {
    auto out = base::base64_decode(text);
    // A failed decode throws instead of returning empty bytes.
    if (!out) throw std::runtime_error("bad base64 in a test");
    return *out;
}

MinisignKey::MinisignKey(const fs::path& dir) : dir_(dir), pub_(dir / "key.pub"), sec_(dir / "key.sec") {
    fs::create_directories(dir);
    // -W makes a key without a password, so signing later runs without a prompt; pubkey_ is the
    // whole .pub file in base64.
    run_tool({"minisign", "-G", "-W", "-f", "-p", pub_.string(), "-s", sec_.string()});
    pubkey_ = base64(read_file(pub_));
}

std::string MinisignKey::sign(const std::string& bytes, bool legacy, const std::string& trusted_comment) const {
    // Each call gets its own file name, so earlier signed files are not overwritten; this counter
    // is separate from sign_file's.
    static std::atomic<int> n{0};
    auto file = dir_ / ("signed-" + std::to_string(n++));
    write_file(file, bytes);
    return sign_file(file, legacy, trusted_comment);
}

std::string MinisignKey::sign_file(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
    static std::atomic<int> n{0};
    auto sig = dir_ / ("signature-" + std::to_string(n++) + ".minisig");
    std::vector<std::string> argv{"minisign", "-S", "-s", sec_.string(), "-m", file.string(), "-x", sig.string(),
                                  "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    run_tool(argv);
    // Returns the whole .minisig file, base64-encoded.
    return base64(read_file(sig));
}

bool minisign_verifies(const fs::path& pub, const std::string& bytes, const std::string& signature_base64,
                       const fs::path& scratch) {
    fs::create_directories(scratch);
    write_file(scratch / "file", bytes);
    write_file(scratch / "file.minisig", unbase64(signature_base64));
    return tool_status({"minisign", "-V", "-q", "-p", pub.string(), "-m", (scratch / "file").string(), "-x",
                        (scratch / "file.minisig").string()}) == 0;
}

UpdateService::UpdateService() {
    server_.set_socket_options(
        [](socket_t sock) { base::sys::set_exclusive_listener(static_cast<std::intptr_t>(sock)); });
    server_.set_keep_alive_timeout(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        CannedReply r;
        {
            std::lock_guard lk(m_);
            // Counted and recorded even for paths with no reply, which get 404; each request
            // replaces the headers stored for its path.
            hits_[req.path]++;
            headers_[req.path] = req.headers;
            auto it = replies_.find(req.path);
            if (it == replies_.end()) {
                res.status = 404;
                return;
            }
            // Copied so the lock is released before any delay or streaming.
            r = it->second;
        }
        if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
        res.status = r.status;
        if (!r.file.empty()) {
            auto in = std::make_shared<std::ifstream>(r.file, std::ios::binary);
            auto send_piece = [in](httplib::DataSink& sink, bool end_by_done) {
                char buf[64 * 1024];
                in->read(buf, sizeof buf);
                // Each call reads up to 64 KiB; returning false when the sink refuses aborts the
                // reply.
                if (in->gcount() > 0 && !sink.write(buf, static_cast<std::size_t>(in->gcount()))) return false;
                // A chunked reply ends only through done() at EOF; a fixed-length one ends once
                // file_size bytes have gone.
                if (in->eof() && end_by_done) sink.done();
                return true;
            };
            if (r.chunked)
                res.set_chunked_content_provider(r.content_type, [send_piece](size_t, httplib::DataSink& sink) {
                    return send_piece(sink, true);
                });
            else
                res.set_content_provider(static_cast<std::size_t>(fs::file_size(r.file)), r.content_type,
                                         [send_piece](size_t, size_t, httplib::DataSink& sink) {
                                             return send_piece(sink, false);
                                         });
        } else if (r.trickle.count() > 0) {
            auto body = std::make_shared<std::string>(r.body);
            auto every = r.trickle;
            // At least one byte per piece so the body always advances: a 10-byte body with pieces
            // of 4 goes out as 4, 4 and 2 bytes, with a sleep before each.
            auto piece = std::max<std::size_t>(1, r.trickle_bytes);
            res.set_content_provider(body->size(), r.content_type,
                                     [body, every, piece](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(every);
                                         return sink.write(body->data() + offset, std::min(piece, length));
                                     });
        } else if (r.break_off) {
            auto body = std::make_shared<std::string>(r.body);
            res.set_content_provider(body->size(), r.content_type,
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         // A 10-byte body sends 5 bytes on the first call; the
                                         // next call sees offset 5 and fails, cutting the
                                         // connection short of the declared length.
                                         if (offset > 0) return false;  // drop the connection halfway
                                         sink.write(body->data(), body->size() / 2);
                                         return true;
                                     });
        } else if (!r.body.empty()) {
            res.set_content(r.body, r.content_type);
        }
    };
    // The pattern matches any path, so unknown paths also reach the handler and get their 404
    // there.
    server_.Get(".*", handler);
    // Picks a free port; a port of zero or below means binding failed.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the update service");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost.
    if (!test::eventually([&] { return server_.is_running(); })) throw std::runtime_error("the update service did not start");
}

UpdateService::~UpdateService() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void UpdateService::set(const std::string& path, CannedReply reply) {
    std::lock_guard lk(m_);
    // Replaces any earlier reply for the path; it takes effect on the next request.
    replies_[path] = std::move(reply);
}

std::string UpdateService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string UpdateService::url(const std::string& path) const { return base_url() + path; }

int UpdateService::hits(const std::string& path) const {
    std::lock_guard lk(m_);
    auto it = hits_.find(path);
    // 0 for a path that was never requested.
    return it == hits_.end() ? 0 : it->second;
}

std::string UpdateService::last_header(const std::string& path, const std::string& name) const {
    std::lock_guard lk(m_);
    auto it = headers_.find(path);
    if (it == headers_.end()) return {};
    auto h = it->second.find(name);
    // Empty when the path was never requested or its last request lacked that header.
    return h == it->second.end() ? std::string() : h->second;
}

}  // namespace korvo::testing
