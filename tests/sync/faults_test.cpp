// Uploads against misbehaving peers and files: waits after failures, torn
// uploads, replies that trickle or never end, bodies nobody reads.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/sync_support.hpp"
#include "support/upload_service.hpp"
#include "support/watch_support.hpp"
#include "platform/file_id.hpp"
#include "sync/upload.hpp"

namespace korvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = UploadResult::Outcome;

using test::write_file;

using test::ManualClock;

TEST(RetryWaits, DoubleFromOnePassToAnHourAndClearOnSuccessOrChange) {
    UploadCache cache;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
    EXPECT_TRUE(cache.may_try("PC|a", 5, 1, t0));
    // Each further failure doubles the wait: 5 s, 10 s, 20 s, ... at most an hour.
    auto at = t0;
    std::chrono::seconds want = first_retry_wait;
    for (int failure = 1; failure <= 14; ++failure) {
        cache.failed("PC|a", 5, 1, at);
        EXPECT_FALSE(cache.may_try("PC|a", 5, 1, at + want - 1s)) << failure;
        EXPECT_TRUE(cache.may_try("PC|a", 5, 1, at + want)) << failure;
        at += want;
        want = std::min<std::chrono::seconds>(want * 2, longest_retry_wait);
    }
    EXPECT_EQ(want, longest_retry_wait);
    // Another file of that name is not held back by it.
    EXPECT_TRUE(cache.may_try("PC|b", 5, 1, at));
    // A change of length or modification time clears the wait, and the next
    // failure starts again at one pass.
    cache.failed("PC|a", 5, 1, at);
    EXPECT_TRUE(cache.may_try("PC|a", 6, 1, at));
    cache.failed("PC|a", 6, 1, at);
    EXPECT_TRUE(cache.may_try("PC|a", 6, 2, at));
    cache.failed("PC|a", 6, 2, at);
    EXPECT_TRUE(cache.may_try("PC|a", 6, 2, at + first_retry_wait));
    // A success clears it too.
    cache.failed("PC|a", 6, 2, at);
    cache.succeeded("PC|a");
    EXPECT_TRUE(cache.may_try("PC|a", 6, 2, at));
}

TEST(UploadLimits, ServiceCallsHaveAnOverallLimitAndPutsAFloorOfSpeed) {
    auto service = service_call_options();
    EXPECT_EQ(service.total_timeout, std::chrono::seconds(120));
    EXPECT_EQ(service.max_body_bytes, service_reply_bound);
    auto put = storage_put_options();
    EXPECT_EQ(put.total_timeout, std::chrono::seconds(0));
    EXPECT_EQ(put.low_speed_bytes, 1024);
    EXPECT_EQ(put.low_speed_time, std::chrono::seconds(60));
}

// One upload against the fake service and a storage address of its own, on
// an app whose clock the test moves.
struct Faults : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(ManualClock::Sleeps::Real);
    test::UploadService service;
    test::RunningApp running{{service.base_url(), false, nullptr, std::make_shared<fw::Runtime>(clock)}};
    test::TempDir dir;
    fs::path file = dir.path() / "a.txt";
    UploadCache cache;
    UploadSettings settings;
    test::SyncLines lines;
    std::string req = "/files/upload/request", conf = "/files/upload/confirm";

    Faults() {
        settings.cache = &cache;
        write_file(file, "hello");
        service.storage_url = service.base_url() + "/store";
        service.on("PUT", "/store/PC/a.txt", test::Reply::text(""));
    }
    UploadResult upload() { return upload_synced_file("tok", service.base_url(), "PC", file, *running.app, settings); }
    std::size_t asked() const { return service.requests_to(req).size(); }
};

TEST_F(Faults, AFailedFileWaitsBeforeItsNextTryAndAChangeEndsTheWait) {
    service.on("POST", req, test::Reply::text("no", 500));
    EXPECT_EQ(upload().outcome, Outcome::Refused);
    EXPECT_EQ(upload().outcome, Outcome::Waiting);  // the next pass, at once: nothing is sent
    EXPECT_EQ(asked(), 1u);
    clock->advance(5s);
    EXPECT_EQ(upload().outcome, Outcome::Refused);
    clock->advance(5s);
    EXPECT_EQ(upload().outcome, Outcome::Waiting);  // twice as long after the second failure
    clock->advance(5s);
    EXPECT_EQ(upload().outcome, Outcome::Refused);
    EXPECT_EQ(asked(), 3u);

    // A change of the file is tried at once; a success leaves no wait behind.
    service.on("POST", req, [this](const test::RecordedRequest& r) { return service.default_upload_reply(r); });
    write_file(file, "hello!");
    EXPECT_EQ(upload().outcome, Outcome::Uploaded);
    write_file(file, "hello!!");
    EXPECT_EQ(upload().outcome, Outcome::Uploaded);
    EXPECT_EQ(asked(), 5u);
}

TEST_F(Faults, AFileThatCannotBeOpenedCostsNoRequest) {
    write_file(dir.path() / "b.txt", "b");
    fs::path b = dir.path() / "b.txt";
    std::error_code ec;
    fs::permissions(b, fs::perms::none, ec);
    std::ifstream probe(b);
    if (probe) GTEST_SKIP() << "this user reads files without permission";
    auto r = upload_synced_file("tok", service.base_url(), "PC", b, *running.app, settings);
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_EQ(upload_synced_file("tok", service.base_url(), "PC", b, *running.app, settings).outcome, Outcome::Waiting);
}

TEST_F(Faults, AFileRewrittenDuringItsPutIsNotConfirmed) {
    service.on("POST", req, [this](const test::RecordedRequest& r) { return service.default_upload_reply(r); });
    // The storage takes the bytes slowly; the file is rewritten at the same
    // length before the PUT has its reply.
    bool rewritten = false;
    service.on("PUT", "/store/PC/a.txt", [&](const test::RecordedRequest&) {
        if (!std::exchange(rewritten, true)) {
            write_file(file, "HELLO");
            fs::last_write_time(file, fs::last_write_time(file) + 2s);
        }
        return test::Reply::text("");
    });
    running.listen_in_main({"sync-file-uploaded"});
    auto r = upload();
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_EQ(service.requests_to(conf).size(), 0u);
    EXPECT_TRUE(cache.keys().empty());
    EXPECT_TRUE(running.main_window()->events().empty());
    // The file as it is now is a change: it goes up at the next try, without a wait.
    EXPECT_EQ(upload().outcome, Outcome::Uploaded);
    EXPECT_EQ(service.requests_to("/store/PC/a.txt").back().body, "HELLO");
}

#ifndef _WIN32  // the change time is told on POSIX systems
// The same with the modification time put back afterwards: the change time
// still tells the rewrite.
TEST_F(Faults, AFileRewrittenDuringItsPutWithItsTimePutBackIsNotConfirmed) {
    service.on("POST", req, [this](const test::RecordedRequest& r) { return service.default_upload_reply(r); });
    const auto mtime = fs::last_write_time(file);
    const auto ctime = platform::file_facts(file)->ctime_ns;
    bool rewritten = false;
    service.on("PUT", "/store/PC/a.txt", [&](const test::RecordedRequest&) {
        if (!std::exchange(rewritten, true)) {
            // Until the system's coarse clock has moved on from the first write.
            do {
                write_file(file, "HELLO");
                fs::last_write_time(file, mtime);
            } while (platform::file_facts(file)->ctime_ns == ctime);
        }
        return test::Reply::text("");
    });
    EXPECT_EQ(upload().outcome, Outcome::Failed);
    EXPECT_EQ(service.requests_to(conf).size(), 0u);
    EXPECT_TRUE(cache.keys().empty());
}
#endif

// A storage peer of its own whose PUT reply is scripted as a stream.
struct StoragePeer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> body_ended{false};
    explicit StoragePeer(std::function<void(const httplib::Request&, httplib::Response&, StoragePeer&)> put) {
        server.Put(".*", [this, put](const httplib::Request& q, httplib::Response& r) { put(q, r, *this); });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~StoragePeer() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_F(Faults, AnEndlessPutReplyIsNeitherKeptNorWaitedFor) {
    StoragePeer peer([](const httplib::Request&, httplib::Response& r, StoragePeer&) {
        r.status = 200;
        r.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            static const std::string block(64 * 1024, 'x');
            return sink.write(block.data(), block.size());  // never done
        });
    });
    service.storage_url = peer.url();
    service.on("POST", req, [this](const test::RecordedRequest& r) { return service.default_upload_reply(r); });
    auto r = upload();
    EXPECT_EQ(r.outcome, Outcome::Uploaded) << r.error;
    EXPECT_EQ(service.requests_to(conf).size(), 1u);
}

TEST_F(Faults, APutWhoseReplyTricklesFailsAtTheSpeedFloor) {
    StoragePeer peer([](const httplib::Request&, httplib::Response& r, StoragePeer& self) {
        r.status = 200;
        r.set_chunked_content_provider("text/plain", [&self](std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(500ms);
            if (self.body_ended) return false;
            return sink.write("x", 1);
        });
    });
    // The reply head itself is held back past the floor's period.
    StoragePeer slow([](const httplib::Request&, httplib::Response& r, StoragePeer& self) {
        test::eventually([&self] { return self.body_ended.load(); }, 4s);
        r.set_content("", "text/plain");
    });
    service.storage_url = slow.url();
    service.on("POST", req, [this](const test::RecordedRequest& r) { return service.default_upload_reply(r); });
    // The floor's period is cut to a second here; the product's is 60 s.
    settings.storage.low_speed_time = 1s;
    auto r = upload();
    slow.body_ended = true;
    peer.body_ended = true;
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_EQ(service.requests_to(conf).size(), 0u);
}

#ifndef _WIN32
// The service on a socket of its own: the upload request is answered on a
// connection that stays open; the next request on it is read, counted and
// answered with a reset, no reply.
class ResettingService {
public:
    explicit ResettingService(std::string storage_url) : storage_url_(std::move(storage_url)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ResettingService() {
        ::shutdown(fd_, SHUT_RDWR);  // ends the accept
        thread_.join();
        ::close(fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int reset_requests() const { return reset_; }

private:
    // The head and body of the next request; none once the peer closed.
    static std::optional<std::string> read_request(int c) {
        std::string got;
        char buf[4096];
        std::size_t end = std::string::npos, want = 0;
        for (;;) {
            if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
                std::string head = got.substr(0, end);
                for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                auto at = head.find("content-length:");
                want = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
            }
            if (end != std::string::npos && got.size() >= want) return got;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    void serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            while (auto request = read_request(c)) {
                if (request->rfind("POST /files/upload/request ", 0) == 0) {
                    const std::string body = json{{"ok", true}, {"uploadUrl", storage_url_}, {"confirmData", {{"k", 1}}}}.dump();
                    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body;
                    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                    continue;
                }
                ++reset_;
                linger off{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
                break;
            }
            ::close(c);
        }
    }

    std::string storage_url_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> reset_{0};
    std::thread thread_;
};

// A confirmation whose kept connection is reset before any reply is that
// upload's failure: it is not sent again within the call.
TEST_F(Faults, AConfirmationWhoseKeptConnectionIsResetIsSentOnce) {
    ResettingService peer(service.base_url() + "/store/PC/a.txt");
    auto r = upload_synced_file("tok", peer.base_url(), "PC", file, *running.app, settings);
    EXPECT_EQ(r.outcome, Outcome::Failed) << r.error;
    EXPECT_EQ(peer.reset_requests(), 1);
    EXPECT_TRUE(cache.keys().empty());
}
#endif

// A refusal's body is not waited for: the login answers with the status while
// the body still trickles.
TEST(ReplyBodies, ALoginRefusalDoesNotWaitForItsTricklingBody) {
    std::atomic<bool> body_sent{false};
    httplib::Server server;
    server.Post("/auth/login", [&](const httplib::Request&, httplib::Response& r) {
        r.status = 401;
        r.set_content_provider(20, "application/json", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(300ms);
            sink.write("x", 1);
            if (offset + 1 == 20) body_sent = true;
            return true;
        });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    {
        test::RunningApp running({"http://127.0.0.1:" + std::to_string(port)});
        auto answer = running.main_window()->call("login", {{"email", "a@b"}, {"password", "p"}});
        EXPECT_FALSE(body_sent.load());
        EXPECT_EQ(answer.value["error"], "Status: 401 Unauthorized") << answer.value.dump();
    }
    server.stop();
    t.join();
}

}  // namespace
}  // namespace korvo::sync
