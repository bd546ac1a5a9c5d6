#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devservice/devservice.hpp"

namespace korvo::test {

#ifdef _WIN32
class HostProcess;
#else
class ChildProcess;
#endif

// A real S3-compatible server (s3rver from npm) on a free loopback port,
// with one bucket, its data in a temporary folder. Stopped on destruction.
class S3rver {
public:
    explicit S3rver(std::string bucket = "korvo");
    ~S3rver();
    S3rver(const S3rver&) = delete;
    S3rver& operator=(const S3rver&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}/{bucket}"
    std::string bucket_url() const;

    struct Object {
        std::string bytes;
        std::string content_type;
    };
    // The stored object at `key` (percent-encoded path below the bucket).
    std::optional<Object> get(const std::string& key) const;
    // Every object key of the bucket, as s3rver lists them.
    std::vector<std::string> keys() const;

private:
    std::string bucket_;
    std::filesystem::path dir_;
#ifdef _WIN32
    std::unique_ptr<HostProcess> host_;
#else
    std::unique_ptr<ChildProcess> child_;
#endif
    int port_ = 0;
};

// The devservice on a free loopback port, serving, whose upload addresses
// point at a fresh s3rver with the bucket "korvo".
struct DevServiceWithStore {
    DevServiceWithStore();
    S3rver s3{"korvo"};
    devservice::DevService dev;
};

}  // namespace korvo::test
