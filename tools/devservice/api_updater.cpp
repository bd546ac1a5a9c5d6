// The update manifest and a signed package, so a person can watch an update:
//   korvo-devservice --offer-update 1.0.1
// offers the package (by default the client program of this build tree) once;
// after it has been downloaded the manifest answers 204 again, so the
// restarted client shows its window.
#include <fmt/format.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "devservice/devservice.hpp"
#include "base/base64.hpp"
#include "base/sys.hpp"

namespace korvo::devservice {

namespace {

std::string b64(const std::string& bytes) { return base::base64_encode(bytes); }

std::string unb64(const std::string& text) {
    auto out = base::base64_decode(text);
    if (!out) throw std::runtime_error("not base64");
    return *out;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const char* target_key() {
#if defined(_WIN32)
    return "windows-x86_64";
#elif defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

// A minisign key: 8-byte id and the Ed25519 secret key (seed and public key).
struct Key {
    std::string id;  // 8 bytes
    unsigned char sk[crypto_sign_SECRETKEYBYTES];

    // As minisign writes it: the 8 bytes as a little-endian number in hex.
    std::string id_text() const {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(id[i]);
        return fmt::format("{:X}", v);
    }
    std::string public_key_file() const {
        std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(sk) + 32, 32);
        return "untrusted comment: minisign public key " + id_text() + "\n" + b64(raw) + "\n";
    }
    std::string sign(const std::string& msg) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }
    // A minisign signature file (prehashed form) for `data`.
    std::string signature_file(const std::string& data, const std::string& file_name) const {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                           0);
        std::string sig = sign(std::string(reinterpret_cast<const char*>(hash), sizeof hash));
        std::string trusted = fmt::format("timestamp:{}\tfile:{}\thashed", std::time(nullptr), file_name);
        std::string global = sign(sig + trusted);
        return "untrusted comment: signature from korvo-devservice secret key\n" + b64("ED" + id + sig) + "\n" +
               "trusted comment: " + trusted + "\n" + b64(global) + "\n";
    }
};

// A minisign secret-key file made with -W (no password): "Ed", KDF "\0\0",
// checksum "B2", salt, two limits, then key id, secret key and checksum.
Key load_key(const std::string& path) {
    std::string text = read_all(path);
    auto nl = text.find('\n');
    if (nl == std::string::npos) throw std::runtime_error(path + " is not a minisign secret key");
    std::string line = text.substr(nl + 1);
    line = line.substr(0, line.find('\n'));
    std::string raw = unb64(line);
    if (raw.size() != 158 || raw.compare(0, 2, "Ed") != 0)
        throw std::runtime_error(path + " is not a minisign secret key");
    if (raw[2] != 0 || raw[3] != 0)
        throw std::runtime_error(path + " is encrypted; make a key without a password (minisign -G -W)");
    Key k;
    k.id = raw.substr(54, 8);
    std::copy_n(reinterpret_cast<const unsigned char*>(raw.data()) + 62, sizeof k.sk, k.sk);
    return k;
}

Key fresh_key() {
    Key k;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_keypair(pk, k.sk);
    k.id.resize(8);
    randombytes_buf(k.id.data(), 8);
    return k;
}

std::string rfc3339_now() { return base::sys::utc_time_text(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ"); }

struct Offer {
    std::mutex m;
    std::string package;  // the bytes the last manifest signed
    bool delivered = false;
};

}  // namespace

std::string add_updater(DevService& s) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    const Options& o = s.options();
    std::error_code ec;
    auto key = std::make_shared<Key>(!o.updater_secret_key.empty() && std::filesystem::exists(o.updater_secret_key, ec)
                                         ? load_key(o.updater_secret_key)
                                         : fresh_key());
    auto offer = std::make_shared<Offer>();
    std::string version = o.update_version, package_path = o.update_package;

    s.server().Get("/app/updater/korvo_desktop", [=](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(offer->m);
        if (version.empty() || package_path.empty() || offer->delivered) {
            res.status = 204;
            return;
        }
        try {
            offer->package = read_all(package_path);
        } catch (const std::exception&) {
            res.status = 204;
            return;
        }
        std::string base = "http://" + req.get_header_value("Host");
        nlohmann::json m = {
            {"version", version},
            {"notes", "Versión de prueba del servicio de desarrollo"},
            {"pub_date", rfc3339_now()},
            {"platforms",
             {{target_key(),
               {{"url", base + "/app/updater/korvo_desktop/package"},
                {"signature", b64(key->signature_file(offer->package, "korvo"))}}}}},
        };
        res.set_content(m.dump(), "application/json");
    });

    s.server().Get("/app/updater/korvo_desktop/package", [=](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lk(offer->m);
        if (offer->package.empty()) {
            res.status = 404;
            return;
        }
        res.set_content(offer->package, "application/octet-stream");
        if (!offer->delivered) {
            // What a person watching the demo sees of the update: the package
            // is this build's own program, so the client's version stays.
            std::printf("update %s handed to the client (%zu bytes); nothing more is offered\n", version.c_str(),
                        offer->package.size());
            std::fflush(stdout);
        }
        offer->delivered = true;
    });

    return b64(key->public_key_file());
}

}  // namespace korvo::devservice
