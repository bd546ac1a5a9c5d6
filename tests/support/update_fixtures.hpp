#pragma once
// Test helpers for the updater: key pairs and signatures made by Debian's
// minisign, a loopback update service, and a stand-in program file.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "support/platform_fixture.hpp"

namespace korvo::testing {

namespace fs = std::filesystem;

// A temporary folder, removed with everything in it.
class UpdateTempDir {
public:
    UpdateTempDir();
    ~UpdateTempDir();
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write);
std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);

// A passwordless minisign key pair made with `minisign -G -W`.
class MinisignKey {
public:
    explicit MinisignKey(const fs::path& dir);
    // Base64 of the public-key file (the form KORVO_UPDATER_PUBKEY takes).
    const std::string& pubkey_base64() const { return pubkey_; }
    const fs::path& secret_key() const { return sec_; }
    const fs::path& public_key() const { return pub_; }
    // Signs `bytes` with `minisign -S` (prehashed, or legacy with -l) and
    // answers the base64 of the signature file.
    std::string sign(const std::string& bytes, bool legacy = false,
                     const std::string& trusted_comment = "timestamp:1 file:korvo") const;
    // The same for a file's bytes, which are not read into memory here.
    std::string sign_file(const fs::path& file, bool legacy = false,
                          const std::string& trusted_comment = "timestamp:1 file:korvo") const;

private:
    fs::path dir_, pub_, sec_;
    std::string pubkey_;
};

// Whether `minisign -V` accepts `signature_base64` for `bytes` under the
// public key file `pub`.
bool minisign_verifies(const fs::path& pub, const std::string& bytes, const std::string& signature_base64,
                       const fs::path& scratch);

// The update service's reply to one path.
struct CannedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool break_off = false;  // announce the whole length, send half, drop the connection
    std::chrono::milliseconds delay{0};  // wait before answering
    fs::path file;         // when set, the body is this file's bytes, read as they are sent
    bool chunked = false;  // send the body without announcing its length
    // When set, the body (its whole length announced) comes `trickle_bytes`
    // at a time, one piece each time this passes, for as long as the client
    // waits for it.
    std::chrono::milliseconds trickle{0};
    std::size_t trickle_bytes = 1;
};

// A loopback HTTP server on a free port answering canned replies by path.
class UpdateService {
public:
    UpdateService();
    ~UpdateService();
    void set(const std::string& path, CannedReply reply);
    std::string url(const std::string& path) const;
    std::string base_url() const;
    int hits(const std::string& path) const;
    // The last request's header value for `name` at `path`.
    std::string last_header(const std::string& path, const std::string& name) const;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex m_;
    std::map<std::string, CannedReply> replies_;
    std::map<std::string, int> hits_;
    std::map<std::string, httplib::Headers> headers_;
};

// The real platform, but with `exe_path` naming a stand-in program file.
class ProgramFilePlatform : public test::ForwardingPlatform {
public:
    explicit ProgramFilePlatform(fs::path program) : program_(std::move(program)) {}
    fs::path exe_path() const override { return program_; }

private:
    fs::path program_;
};

}  // namespace korvo::testing
