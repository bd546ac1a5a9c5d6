/*
 * Runs one full sync pass over a four-file tree against a devservice backed by an S3-compatible
 * store. The tree holds a UTF-8 name, an empty file, a 70000-byte non-text buffer and names with
 * spaces. The test checks the stored bytes, the exact key set, the log lines and the upload
 * events. A second pass with the same UploadCache must log only cached skips, and the service must
 * still list four uploaded files.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/store_files.hpp"
#include "devservice/devservice.hpp"
#include "framework/plugins/store.hpp"
#include "shell/sync_loop.hpp"
#include "base/sys.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"
#include "support/s3rver.hpp"
#include "support/sync_support.hpp"

namespace korvo {
namespace {

namespace fs = std::filesystem;

// A whole pass against the devservice, whose upload addresses point at a
// real S3-compatible store: every file arrives byte for byte, and a second
// pass sends nothing.
TEST(SyncIntegration, PassUploadsTheTreeIntoTheStoreAndASecondPassNothing) {
    test::DevServiceWithStore service;
    auto& s3 = service.s3;
    auto& dev = service.dev;

    test::RunningApp::Options o;
    o.service_base_url = dev.base_url();
    // NamedHost supplies the host name "DESKTOP-1", which becomes the "PC - DESKTOP-1" top folder
    // in every expected key.
    o.platform = std::make_shared<test::NamedHost>("DESKTOP-1");
    test::RunningApp running(o);
    // Listening in the main window records these events, so the test can count
    // "sync-file-uploaded" after the pass.
    running.listen_in_main({"sync-file-uploaded", "korvo-refresh"});
    test::SyncLines lines;

    test::TempDir folder;
    std::string binary;
    // The non-text payload checks that uploads keep arbitrary bytes, not only text.
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
    const std::map<std::string, std::string> tree{
        {"a.txt", "alpha\n"},
        {"vacío.txt", ""},
        {"Fotos/2024/p.jpg", binary},
        {"Mis documentos/nota con espacios.txt", "nota"},
    };
    // The names are UTF-8 texts (on Windows a narrow path would read them
    // in the local code page).
    for (auto& [rel, bytes] : tree) test::write_file(folder.path() / base::sys::utf8_path(rel), bytes);

    // Each call opens the named store on the running app and writes one string key; the token and
    // the folder must both be set before run_sync_pass reads them.
    auto set = [&](const char* file, const char* key, const std::string& v) {
        auto s = fw::open_store(*running.app, file);
        s->set(key, json(v));
    };
    set(config::auth_store_file, "token", "devtoken");
    set(config::sync_store_file, "sync_folder", folder.path().string());

    // settings holds the cache only by pointer, so the cache must outlive both passes; the second
    // pass skips its uploads because of what the first pass put in it.
    sync::UploadCache cache;
    sync::UploadSettings settings;
    settings.cache = &cache;
    shell::run_sync_pass(running.app, settings);

    std::set<std::string> want_keys;
    for (auto& [rel, bytes] : tree) {
        fs::path p = base::sys::utf8_path(rel);
        // Object addresses are percent-encoded one segment at a time: "PC - DESKTOP-1" becomes
        // "PC%20-%20DESKTOP-1", and "Mis documentos/nota con espacios.txt" has each segment
        // encoded on its own, with a plain "/" between them.
        std::string folder_path = "PC%20-%20DESKTOP-1";
        for (auto& part : p.parent_path()) folder_path += "/" + net::percent_encode(base::sys::utf8_text(part));
        auto stored = s3.get(folder_path + "/" + net::percent_encode(base::sys::utf8_text(p.filename())));
        ASSERT_TRUE(stored) << rel;
        EXPECT_EQ(stored->bytes, bytes) << rel;
        // The key list is compared in unencoded form, with the plain "PC - DESKTOP-1/" prefix and
        // the raw relative path.
        want_keys.insert("PC - DESKTOP-1/" + rel);
    }
    auto keys = s3.keys();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want_keys);

    auto first = lines.take();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "SYNC LOOP token=true folder=true");
    EXPECT_EQ(first[1], "ARCHIVOS A SUBIR: 4");
    // Exactly one upload line per file, matched by prefix through rfind at position 0.
    EXPECT_EQ(std::count_if(first.begin(), first.end(), [](auto& l) { return l.rfind("UPLOADED (Wasabi direct): ", 0) == 0; }), 4);
    std::size_t uploaded_events = 0;
    for (auto& e : running.main_window()->events()) uploaded_events += e.event == "sync-file-uploaded";
    EXPECT_EQ(uploaded_events, 4u);

    shell::run_sync_pass(running.app, settings);
    auto second = lines.take();
    // Six lines: the unchecked first line, the count and four cache skips. The count stays 4
    // because every file is still listed, and only its upload is skipped.
    ASSERT_EQ(second.size(), 6u);
    EXPECT_EQ(second[1], "ARCHIVOS A SUBIR: 4");
    for (std::size_t i = 2; i < second.size(); ++i) EXPECT_EQ(second[i].rfind("SKIP (cached): ", 0), 0u) << second[i];

    // Asks the devservice, with the same bearer token, for its own record of uploads; four entries
    // means the second pass added none.
    httplib::Client c("127.0.0.1", dev.port());
    auto listed = c.Get("/files/uploaded", {{"Authorization", "Bearer devtoken"}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(json::parse(listed->body)["files"].size(), 4u);
}

}  // namespace
}  // namespace korvo
