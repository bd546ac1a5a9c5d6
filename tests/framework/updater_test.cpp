// The updater against a loopback update service, with keys and signatures
// made by Debian's minisign.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "framework/app.hpp"
#include "framework/headless/headless.hpp"
#include "framework/plugins/catalogue.hpp"
#include "framework/plugins/updater.hpp"
#include "support/update_fixtures.hpp"

namespace korvo {
namespace {

using namespace korvo::testing;
using fw::UpdaterError;

// ---------------------------------------------------------------------------
// Semantic versions

TEST(SemVer, ParsesValidAndRejectsInvalidTexts) {
    // Each valid text must come back unchanged from parse_semver(...).text(). Build metadata,
    // hyphens inside pre-release identifiers, identifiers that start with a digit and then
    // letters, and the largest 64-bit major number (18446744073709551615) are therefore all kept
    // as written.
    for (const char* ok : {"0.0.0", "1.0.0", "10.20.30", "1.0.0-alpha-1", "1.0.0-0A.is.legal", "1.0.0+001",
                           "1.0.0-rc.1+build.1.2", "18446744073709551615.0.0"}) {
        SCOPED_TRACE(ok);
        EXPECT_EQ(fw::parse_semver(ok).text(), ok);
    }
    // The rejected texts cover too few or too many parts, leading zeros in numeric parts and in
    // numeric pre-release identifiers, empty identifiers, surrounding spaces, a non-ASCII
    // character, a "v" prefix and a major one past the 64-bit maximum. Each must throw
    // std::invalid_argument.
    for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b",
                            "1.0.0+", "1.0.0+a..b", "a.b.c", "1.0.0 ", " 1.0.0", "-1.0.0", "1.0.0-é",
                            "18446744073709551616.0.0", "v1.0.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(fw::parse_semver(bad), std::invalid_argument);
    }
}

// The list is strictly ascending, so comparing every ordered pair checks that compare_semver
// returns exactly -1, 0 or 1 as the indices order them. For example, "beta.2" precedes "beta.11"
// because numeric identifiers compare as numbers, "1.0.0-rc.1" precedes "1.0.0", and "1.10.0"
// follows "1.1.0".
TEST(SemVer, OrdersByPrecedence) {
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.10.0", "2.0.0"};
    for (std::size_t i = 0; i < std::size(ascending); ++i)
        for (std::size_t j = 0; j < std::size(ascending); ++j) {
            SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
            int c = fw::compare_semver(fw::parse_semver(ascending[i]), fw::parse_semver(ascending[j]));
            EXPECT_EQ(c, i < j ? -1 : (i > j ? 1 : 0));
        }
    // Build metadata takes no part in precedence, so versions that differ only after "+" compare
    // equal.
    EXPECT_EQ(fw::compare_semver(fw::parse_semver("1.0.0+a"), fw::parse_semver("1.0.0+b")), 0);
}

// ---------------------------------------------------------------------------
// An application with the updater plug-in, whose program file is a stand-in.

struct UpdaterApp {
    // Builds a headless application at version 1.0.0 whose updater configuration is exactly
    // `settings`. The platform reports `program` as the program file an install overwrites, and an
    // empty path serves tests that never install.
    explicit UpdaterApp(json settings, fs::path program = {}) {
        fw::AppContext ctx;
        ctx.package.version = fw::parse_semver("1.0.0");
        ctx.configuration.plugins["updater"] = std::move(settings);
        fw::Builder b(fw::core_plugins());
        b.plugin(std::make_shared<fw::UpdaterPlugin>());
        app = b.build(std::move(ctx), std::make_shared<fw::headless::HeadlessBackend>(),
                      std::make_shared<ProgramFilePlatform>(std::move(program)));
    }
    // The updater is fetched from the plug-in's state on each call, and unusable settings make
    // this call throw UpdaterError. The cases below therefore build the application outside their
    // try block and call this inside it.
    fw::Updater updater() const { return app->state<fw::UpdaterPlugin>()->updater(); }
    fw::AppHandle app;
};

// With an absolute http(s) endpoint and a valid minisign public key, these settings pass every
// check the updater makes.
json settings_for(const std::string& endpoint, const std::string& pubkey) {
    return {{"active", true}, {"endpoints", json::array({endpoint})}, {"pubkey", pubkey}};
}

// The first update target of the real platform is the key a manifest's "platforms" object must use
// for this machine.
std::string this_target() { return platform::make_platform()->update_targets().front(); }

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // Advancing p past the inserted text keeps a replacement that itself contains `from` from
    // being matched again, so the loop always ends.
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// Members initialize in declaration order, so tmp exists before key makes its key pair inside it.
class UpdaterTest : public ::testing::Test {
protected:
    UpdateTempDir tmp;
    MinisignKey key{tmp.path() / "key"};
    UpdateService service;
};

TEST_F(UpdaterTest, IsBuiltOnlyFromUsableSettings) {
    std::string e = service.url("/app/updater/korvo_desktop");
    // A well-formed key file whose key line decodes to too few bytes, so the check that fails is
    // the length check and not the base64 or file-form checks.
    std::string not_a_key = base64("untrusted comment: x\n" + base64("Ed-too-short") + "\n");
    // The key line follows the first newline of the decoded file, so matching the newline before
    // "RW" changes only that line's leading algorithm bytes. The file stays valid base64 and keeps
    // its two-line form.
    std::string wrong_alg = unbase64(key.pubkey_base64());
    replace_all(wrong_alg, "\nRW", "\nRX");  // "Ed" becomes "Et"
    struct Case {
        const char* name;
        json settings;
        const char* error;  // nullptr: usable
    } cases[] = {
        {"usable", settings_for(e, key.pubkey_base64()), nullptr},
        {"no key", settings_for(e, ""), "no public key"},
        {"key not base64", settings_for(e, "***"), "not valid base64"},
        {"key not a key file", settings_for(e, base64("hello")), "not a minisign public key"},
        {"key too short", settings_for(e, not_a_key), "not a minisign Ed25519 public key"},
        {"key of another algorithm", settings_for(e, base64(wrong_alg)), "not a minisign Ed25519 public key"},
        {"inactive", {{"active", false}, {"endpoints", json::array({e})}, {"pubkey", key.pubkey_base64()}},
         "not active"},
        {"no endpoint", {{"active", true}, {"endpoints", json::array()}, {"pubkey", key.pubkey_base64()}},
         "no endpoint"},
        {"endpoint not http", settings_for("file:///etc/passwd", key.pubkey_base64()), "not an absolute http(s)"},
    };
    // Each case builds an application from its settings and checks that asking for the updater
    // either succeeds or throws an UpdaterError whose text contains the expected fragment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the try, so an error while building fails the test instead of passing as
        // the expected one.
        UpdaterApp a(c.settings);
        if (!c.error) {
            EXPECT_NO_THROW(a.updater());
            continue;
        }
        try {
            a.updater();
            ADD_FAILURE() << "no error";
        } catch (const UpdaterError& err) {
            EXPECT_NE(std::string(err.what()).find(c.error), std::string::npos) << err.what();
        }
    }
}

// ---------------------------------------------------------------------------
// The check

struct ManifestCase {
    const char* name;
    // The HTTP status the service answers the check with, e.g. 204 for no update.
    int status;
    std::string body;             // "{T}" stands for this platform's target key
    std::string version;          // offered update; empty: no update
    std::string error;            // part of the error text; empty: none
};

// Against an application at 1.0.0, only a version strictly above it by precedence is offered.
// "1.0.0+7" and "1.0.0-rc.1" therefore give no update, while "1.0.1-beta.2" does. Leading "v"
// characters are stripped, and "name" serves when "version" is absent.
TEST_F(UpdaterTest, ChecksTheManifest) {
    const std::string pkg = service.url("/pkg");
    // Every case points at the same package address and signature, so a successful check can be
    // compared against fixed values.
    const std::string entry = R"({"{T}": {"url": ")" + pkg + R"(", "signature": "c2ln"}})";
    ManifestCase cases[] = {
        {"no update status", 204, "", "", ""},
        {"newer version", 200, R"({"version": "1.2.0", "notes": "n", "pub_date": "2026-12-16T07:45:00Z", "platforms": )" + entry + "}", "1.2.0", ""},
        {"leading v characters", 200, R"({"version": "vv1.0.1", "platforms": )" + entry + "}", "1.0.1", ""},
        {"version under name", 200, R"({"name": "2.0.0", "platforms": )" + entry + "}", "2.0.0", ""},
        {"pre-release above", 200, R"({"version": "1.0.1-beta.2", "platforms": )" + entry + "}", "1.0.1-beta.2", ""},
        {"same version", 200, R"({"version": "1.0.0", "platforms": )" + entry + "}", "", ""},
        {"same version with build metadata", 200, R"({"version": "1.0.0+7", "platforms": )" + entry + "}", "", ""},
        {"older version", 200, R"({"version": "0.9.9", "platforms": )" + entry + "}", "", ""},
        {"pre-release of the running version", 200, R"({"version": "1.0.0-rc.1", "platforms": )" + entry + "}", "", ""},
        {"date with offset and fraction", 200, R"({"version": "1.1.0", "pub_date": "2026-02-28T23:59:60.123+01:00", "platforms": )" + entry + "}", "1.1.0", ""},
        {"no platforms: top-level address", 200, R"({"version": "1.1.0", "url": ")" + pkg + R"(", "signature": "c2ln"})", "1.1.0", ""},
        {"other members ignored", 200, R"({"version": "1.1.0", "extra": [1], "url": ")" + pkg + R"(", "signature": "c2ln"})", "1.1.0", ""},
        {"no platforms, no url", 200, R"({"version": "1.1.0", "signature": "c2ln"})", "", "the `url` field was not set on the updater response"},
        {"no platforms, no signature", 200, R"({"version": "1.1.0", "url": ")" + pkg + R"("})", "", "the `signature` field was not set on the updater response"},
        {"no entry for this platform", 200, R"({"version": "1.1.0", "platforms": {"haiku-x86_64": {"url": ")" + pkg + R"(", "signature": "c2ln"}}})", "", "was not found"},
        {"entry without signature", 200, R"({"version": "1.1.0", "platforms": {"{T}": {"url": ")" + pkg + R"("}}})", "", "was not found"},
        {"not JSON", 200, "<html>update</html>", "", "not JSON"},
        {"JSON but not an object", 200, "[1, 2]", "", "not a JSON object"},
        {"no version", 200, R"({"platforms": )" + entry + "}", "", "`version` field was not set"},
        {"version not a text", 200, R"({"version": 2, "platforms": )" + entry + "}", "", "not a text"},
        {"bad version", 200, R"({"version": "1.1", "platforms": )" + entry + "}", "", "not a semantic version"},
        {"bad month", 200, R"({"version": "1.1.0", "pub_date": "2026-13-01T00:00:00Z", "platforms": )" + entry + "}", "", "RFC 3339"},
        {"no leap day", 200, R"({"version": "1.1.0", "pub_date": "2025-02-29T00:00:00Z", "platforms": )" + entry + "}", "", "RFC 3339"},
        {"date without zone", 200, R"({"version": "1.1.0", "pub_date": "2026-12-16T07:45:00", "platforms": )" + entry + "}", "", "RFC 3339"},
        {"relative package address", 200, R"({"version": "1.1.0", "url": "/pkg", "signature": "c2ln"})", "", "not an absolute http(s) address"},
        {"manifest over 1 MiB", 200, R"({"version": "1.1.0", "url": ")" + pkg + R"(", "signature": "c2ln", "pad": ")" + std::string(1 << 20, 'x') + R"("})", "", "the updater response is larger than 1 MiB"},
        {"server error", 500, "oops", "", "500 Internal Server Error"},
        {"not found", 404, "", "", "404 Not Found"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop takes cases by non-const reference so the body can be rewritten in place;
        // putting this_target() in for "{T}" lets one table serve every platform.
        replace_all(c.body, "{T}", this_target());
        service.set("/app/updater/korvo_desktop", {c.status, c.body});
        // A fresh application for each case, so nothing from an earlier check carries over.
        UpdaterApp a(settings_for(service.url("/app/updater/korvo_desktop"), key.pubkey_base64()));
        try {
            auto update = a.updater().check();
            // Reached only when no exception was thrown, so a case that expected an error reports
            // it here.
            EXPECT_EQ(c.error, "") << "no error";
            ASSERT_EQ(update.has_value(), !c.version.empty());
            if (update) {
                EXPECT_EQ(update->version, c.version);
                EXPECT_EQ(update->current_version, "1.0.0");
                EXPECT_EQ(update->download_url, pkg);
                EXPECT_EQ(update->signature, "c2ln");
            }
        } catch (const UpdaterError& e) {
            EXPECT_NE(c.error, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // Every case used this path, so this reads the Accept header of the final request, which must
    // ask for JSON.
    EXPECT_EQ(service.last_header("/app/updater/korvo_desktop", "Accept"), "application/json");
}

TEST_F(UpdaterTest, CheckFailsWhenTheServiceCannotBeReached) {
    std::string dead;
    {
        // The service lives only inside this block, so by the time the check runs its address
        // belongs to a listener that has already been torn down.
        UpdateService gone;
        dead = gone.url("/app/updater/korvo_desktop");
    }
    UpdaterApp a(settings_for(dead, key.pubkey_base64()));
    try {
        a.updater().check();
        ADD_FAILURE() << "no error";
    } catch (const UpdaterError& e) {
        // The error text must name the exact address that failed.
        EXPECT_NE(std::string(e.what()).find("error sending request for url (" + dead + ")"), std::string::npos)
            << e.what();
    }
}

// The defaults are checked first. Then a copy of the settings with a one-second timeout is aimed
// at an endpoint that waits two seconds before answering, so the check must give up with a send
// error.
TEST_F(UpdaterTest, CheckGivesUpOnASilentService) {
    UpdaterApp a(settings_for(service.url("/app/updater/korvo_desktop"), key.pubkey_base64()));
    EXPECT_EQ(a.updater().settings().check_timeout, std::chrono::seconds(30));
    // The package download has the uploads' speed floor: 1 KiB/s over any 60 s.
    EXPECT_EQ(a.updater().settings().low_speed_bytes, 1024);
    EXPECT_EQ(a.updater().settings().low_speed_time, std::chrono::seconds(60));
    // Positional CannedReply fields: status 204, empty body and content type, no break-off, and a
    // 2000 ms delay before the reply.
    service.set("/slow", {204, "", "", false, std::chrono::milliseconds(2000)});
    auto settings = a.updater().settings();
    settings.endpoints = {service.url("/slow")};
    settings.check_timeout = std::chrono::seconds(1);
    // An Updater built from the application and edited settings; the plug-in's own updater keeps
    // the 30 s timeout.
    fw::Updater quick(*a.app, settings);
    try {
        quick.check();
        ADD_FAILURE() << "no error";
    } catch (const UpdaterError& e) {
        EXPECT_NE(std::string(e.what()).find("error sending request for url"), std::string::npos) << e.what();
    }
}

// ---------------------------------------------------------------------------
// Download, signature and installation

// Rewrites one line of a signature file given as base64.
std::string edit_signature(const std::string& sig_b64, const std::function<void(std::vector<std::string>&)>& edit) {
    std::string text = unbase64(sig_b64);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    edit(lines);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return base64(out);
}

// In a minisign public key the second line decodes to the two-byte algorithm tag, then the 8-byte
// key id, then the key, so substr(2, 8) takes the id.
std::string key_id_of_pubkey(const std::string& pubkey_b64) {
    std::string file = unbase64(pubkey_b64);
    std::string line = file.substr(file.find('\n') + 1);
    line.resize(line.find('\n'));
    return unbase64(line).substr(2, 8);
}

TEST_F(UpdaterTest, InstallsOnlyAVerifiedPackage) {
    const std::string old_program = "#!/bin/sh\necho old\n";
    // 200000 filler bytes make the package large enough that the progress callback's sum over
    // pieces is checked against the full size.
    const std::string package = "#!/bin/sh\necho new\n" + std::string(200000, '#') + "\n";
    MinisignKey other(tmp.path() / "other");
    // The default sign produces the prehashed kind of signature, and sign(package, true) the
    // legacy kind; both must install.
    const std::string good = key.sign(package);

    struct Case {
        const char* name;
        std::string served;     // the package bytes the service sends
        std::string signature;  // base64 of the signature file
        CannedReply reply;      // status and how the body is sent
        std::string error;      // exact text, or a part of it; empty: installs
    };
    // A package installs only when its bytes, key id, signature and trusted comment all verify.
    // Every failure must leave the program file's bytes and mode as they were, with nothing beside
    // it.
    std::vector<Case> cases = {
        {"prehashed signature", package, good, {}, ""},
        {"legacy signature", package, key.sign(package, true), {}, ""},
        {"package bytes altered", package.substr(0, package.size() - 2) + "!\n", good, {},
         "the update package's signature does not verify"},
        {"signed by another key", package, other.sign(package), {}, "not with the updater's key"},
        {"another key under this key's id", package,
         edit_signature(other.sign(package),
                        [&](auto& l) {
                            // The other key's signature is labelled with this key's id, so the id
                            // check passes and only the Ed25519 check can refuse it.
                            std::string raw = unbase64(l[1]);
                            raw.replace(2, 8, key_id_of_pubkey(key.pubkey_base64()));
                            l[1] = base64(raw);
                        }),
         {}, "the update package's signature does not verify"},
        {"trusted comment altered", package,
         edit_signature(good, [](auto& l) { l[2] = "trusted comment: timestamp:2 file:korvo"; }), {},
         "the update signature's trusted comment does not verify"},
        {"trusted comment signature altered", package,
         edit_signature(good, [](auto& l) { l[3] = base64(std::string(64, 'x')); }), {},
         "the update signature's trusted comment does not verify"},
        {"unknown algorithm", package,
         edit_signature(good,
                        [](auto& l) {
                            std::string raw = unbase64(l[1]);
                            // Byte 1 is the second byte of the two-byte algorithm tag; changing it
                            // gives a tag the updater does not support.
                            raw[1] = 'X';
                            l[1] = base64(raw);
                        }),
         {}, "unsupported algorithm"},
        {"signature not base64", package, "%%%", {}, "the update signature is not valid base64"},
        {"signature not a signature file", package, base64("hello\n"), {}, "not a minisign signature"},
        {"empty package", "", key.sign(""), {}, "the update package is empty"},
        {"download answered 404", package, good, {404, "", "text/plain"},
         "`Download request failed with status: 404 Not Found`"},
        {"download breaks off", package, good, {200, "", "application/octet-stream", true},
         "error reading the response body from url"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        // Windows updates by starting an installer (its own test is the update
        // flow's); a verified package that is none stops at that step.
        if (c.error.empty()) c.error = "the update package is not a Windows installer";
#endif
        // Each case gets its own folder, so the file count below sees only the program and
        // whatever the update left beside it.
        UpdateTempDir dir;
        fs::path program = dir.path() / "korvo";
        write_file(program, old_program, fs::perms::owner_all);
        // Only the body is filled in here, so the status, content type and break-off the case set
        // stay in the reply.
        c.reply.body = c.served;
        service.set("/pkg", c.reply);
        // The check endpoint is never asked: download_and_install receives the Update directly.
        UpdaterApp a(settings_for(service.url("/none"), key.pubkey_base64()), program);
        fw::Update u;
        u.version = "1.0.1";
        u.download_url = service.url("/pkg");
        u.signature = c.signature;
        std::uint64_t received = 0;
        bool finished = false;
        try {
            a.updater().download_and_install(
                u, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, [&] { finished = true; });
            EXPECT_EQ(c.error, "") << "installed";
            EXPECT_EQ(read_file(program), package);
            // A successful install leaves mode 0755 on the program, whereas a failed case keeps
            // owner_all (0700).
            EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
            EXPECT_EQ(received, package.size());
            EXPECT_TRUE(finished);
        } catch (const UpdaterError& e) {
            ASSERT_NE(c.error, "") << e.what();
            // An expected text that starts with a backquote is the whole error text and must match
            // exactly; any other is a fragment.
            if (c.error.front() == '`') EXPECT_EQ(e.what(), c.error);
            else EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            // The program file is untouched and nothing was left beside it.
            EXPECT_EQ(read_file(program), old_program);
#ifndef _WIN32  // Windows files have no modes
            EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
        }
        // Counting entries, not naming them, catches a leftover temporary file whatever its name.
        std::size_t files = 0;
        for (auto& entry : fs::directory_iterator(dir.path())) {
            (void)entry;
            ++files;
        }
        EXPECT_EQ(files, 1u) << "a temporary file was left beside the program";
    }
}

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

using namespace korvo::testing;
using fw::UpdaterError;

// A file of `size` bytes of a pattern that is not all the same, written in
// pieces so that it is never held whole in memory.
void write_pattern_file(const fs::path& p, std::uint64_t size) {
    // A 1 MiB piece is filled once with (i * 131) >> 3, so the bytes are not all the same.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::string piece(1 << 20, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131) >> 3);
    for (std::uint64_t at = 0; at < size; at += piece.size()) {
        // Before each write, the first byte gets the piece's MiB index, so successive pieces
        // differ and a misplaced block would fail same_bytes. The last write is cut to what is
        // left: size 1 MiB + 1 writes one full piece, then 1 byte.
        piece[0] = static_cast<char>(at >> 20);
        out.write(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), size - at)));
    }
}

// Both files are read in 1 MiB blocks. They match only if every pair of reads returns the same
// count and bytes, and both streams reach end of file together.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::string p(1 << 20, '\0'), q(1 << 20, '\0');
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || p.compare(0, x.gcount(), q, 0, y.gcount()) != 0) return false;
    }
    return x.eof() && y.eof();
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

#ifdef __linux__
// The process's peak resident memory in bytes, and a way to start counting
// it afresh from what is resident now.
std::uint64_t peak_resident_bytes() {
    // VmHWM is the process's peak resident size in kB, hence the multiplication by 1024; the
    // result is 0 if the line is missing.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
// Writing "5" to clear_refs resets the peak resident counter to the current resident size.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }
#endif

// Peak memory is read from /proc, which Linux has.
#ifdef __linux__
TEST_F(UpdaterTest, ALargePackageStreamsThroughAFileWithFlatMemory) {
    // A 160 MiB package, far above the 24 MiB of growth allowed, so holding the package whole in
    // memory fails the test.
    const std::uint64_t size = 160ull << 20;
    fs::path package = tmp.path() / "package";
    write_pattern_file(package, size);
    // Signed from the file, so the test itself never holds the package in memory either.
    const std::string signature = key.sign_file(package);
    UpdateTempDir dir;
    fs::path program = dir.path() / "korvo";
    write_file(program, "#!/bin/sh\necho old\n", fs::perms::owner_all);
    CannedReply reply;
    reply.content_type = "application/octet-stream";
    reply.file = package;
    service.set("/pkg", reply);
    UpdaterApp a(settings_for(service.url("/none"), key.pubkey_base64()), program);
    fw::Update u;
    u.version = "1.0.1";
    u.download_url = service.url("/pkg");
    u.signature = signature;
    std::optional<std::uint64_t> announced;
    // The peak is reset just before the download, so the growth measured covers only the download
    // and install.
    reset_peak_resident();
    const std::uint64_t before = peak_resident_bytes();
    a.updater().download_and_install(
        u, [&](std::size_t, std::optional<std::uint64_t> total) { announced = total; }, [] {});
    const std::uint64_t grown = peak_resident_bytes() - before;
    EXPECT_LT(grown, 24ull << 20) << "the peak memory grew by " << (grown >> 20) << " MiB for a "
                                  << (size >> 20) << " MiB package";
    // The total announced to the progress callback must equal the file's size, so the service sent
    // a length.
    EXPECT_EQ(announced, size);
    EXPECT_TRUE(same_bytes(program, package));
    // Only the program remains in its folder once the temporary download has replaced it.
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{program});
}
#endif

// With the bound lowered to 1 MiB, a package one byte over is refused before any byte is counted
// when its length is announced. When it is streamed without a length, it is refused once the count
// passes the bound. A package of exactly 1 MiB still installs.
TEST_F(UpdaterTest, APackageOverTheBoundIsRefusedAsSoonAsItsSizeIsKnown) {
    EXPECT_EQ(fw::UpdaterSettings().max_package_bytes, 512ull << 20);
    const std::uint64_t bound = 1 << 20;
    fs::path over = tmp.path() / "over", at_bound = tmp.path() / "at-bound";
    write_pattern_file(over, bound + 1);
    write_pattern_file(at_bound, bound);
    struct Case {
        const char* name;
        fs::path package;
        bool chunked;
        // The most bytes the progress callback may have counted before the refusal: 0 when the
        // length was announced, the bound when streamed.
        std::uint64_t most_received;  // before the refusal
    } cases[] = {
        {"announced length over the bound", over, false, 0},
        {"streamed past the bound without a length", over, true, bound},
        {"at the bound, streamed", at_bound, true, bound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateTempDir dir;
        fs::path program = dir.path() / "korvo";
        write_file(program, "old", fs::perms::owner_all);
        CannedReply reply;
        reply.content_type = "application/octet-stream";
        reply.file = c.package;
        // A chunked reply carries no length, so the size becomes known only by counting.
        reply.chunked = c.chunked;
        service.set("/pkg", reply);
        UpdaterApp a(settings_for(service.url("/none"), key.pubkey_base64()), program);
        auto settings = a.updater().settings();
        settings.max_package_bytes = bound;
        // The plug-in's own updater keeps the 512 MiB default, so the bounded one is built from
        // edited settings.
        fw::Updater bounded(*a.app, settings);
        fw::Update u;
        u.version = "1.0.1";
        u.download_url = service.url("/pkg");
        u.signature = key.sign_file(c.package);
        std::uint64_t received = 0;
        try {
            bounded.download_and_install(u, [&](std::size_t n, auto) { received += n; }, [] {});
#ifdef _WIN32
            ADD_FAILURE() << "a package that is no installer was installed";
#else
            EXPECT_EQ(c.package, at_bound) << "installed";
            EXPECT_TRUE(same_bytes(program, c.package));
#endif
        } catch (const UpdaterError& e) {
            if (c.package == over) {
                // The text names the bound in MiB: 1 << 20 bytes reads "1 MiB".
                EXPECT_EQ(std::string(e.what()), "the update package is larger than 1 MiB");
                EXPECT_LE(received, c.most_received);
                EXPECT_EQ(read_file(program), "old");
            } else {
#ifndef _WIN32
                ADD_FAILURE() << e.what();
#endif
            }
        }
        // Refused or installed, no temporary file may remain beside the program.
        EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{program}) << "a temporary file was left";
    }
}

}  // namespace
}  // namespace korvo
