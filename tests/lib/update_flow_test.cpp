// The start-up update flow with the real configuration, updater and dialog
// plug-ins against a loopback update service.
#include <gtest/gtest.h>

#include <fstream>

#include "config/app_context.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/updater.hpp"
#include "lib/shell.hpp"
#include "support/update_fixtures.hpp"

namespace korvo {
namespace {

using namespace korvo::testing;
using fw::headless::HeadlessBackend;

// Manifest path the update flow asks the service for. offer() and the no-update cases put their
// canned replies here.
const std::string endpoint = "/app/updater/korvo_desktop";

// Each test gets its own temporary directory, signing key, loopback service and a program file
// holding old_program. By the end of a test, that file is either unchanged or holds the new
// package.
class UpdateFlow : public ::testing::Test {
protected:
    // An application whose set-up step runs only the update flow, whose
    // program file is `program`, and whose message boxes are written to
    // `boxes_file` while they are open (title, message and the main window's
    // operations so far).
    fw::AppHandle make_app(const std::string& pubkey, const std::string& base_url = "") {
        // An empty base_url falls back to the fixture's service. One case passes the address of a
        // service that has already stopped.
        config::BuildSettings settings{base_url.empty() ? service.base_url() : base_url, pubkey};
        fw::Builder b;
        b.plugin(std::make_shared<fw::UpdaterPlugin>()).plugin(std::make_shared<fw::DialogPlugin>());
        b.manage(std::make_shared<config::BuildSettings>(settings));
        // The flow is spawned on the runtime, not run inside setup. The event loop therefore keeps
        // running while the flow fetches, and the flow alone decides when the main window is
        // shown.
        b.setup([](fw::AppHandle app) { app->runtime().spawn([app] { lib::run_update_flow(app); }); });
        backend = std::make_shared<HeadlessBackend>();
        // The backend owns this callback. Capturing it with a shared_ptr would form a cycle that
        // keeps the backend alive forever.
        std::weak_ptr<HeadlessBackend> weak = backend;  // the backend holds this callback
        // The path is copied so the callback holds no reference to the fixture.
        auto file = boxes_file;
        backend->on_message_box([weak, file](const std::string& title, const std::string& message) {
            // The death tests run the app in a child process, so boxes reach the parent through
            // this file. It is opened in append mode for each box, so every record is written out
            // before the box returns, even if the child then exits.
            std::ofstream out(file, std::ios::app | std::ios::binary);
            std::string ops;
            auto be = weak.lock();
            if (auto main = be ? be->window("main") : nullptr)
                for (const auto& op : main->ops()) ops += op + ",";
            // Fields end with '\x1f' and records with '\x1e'. Each operation gets a trailing
            // comma, so an empty third field means the main window had no operations when the box
            // appeared.
            out << title << '\x1f' << message << '\x1f' << ops << '\x1e';
        });
        return b.build(config::build_app_context(settings), backend, std::make_shared<ProgramFilePlatform>(program));
    }

    // (title, message, main window operations) of every box shown.
    std::vector<std::array<std::string, 3>> boxes() const {
        std::vector<std::array<std::string, 3>> out;
        std::string all = read_file(boxes_file), rec;
        std::stringstream ss(all);
        while (std::getline(ss, rec, '\x1e')) {
            std::array<std::string, 3> b;
            std::stringstream rs(rec);
            // Reads up to three fields of one record; any field the record lacks stays empty.
            for (auto& f : b) std::getline(rs, f, '\x1f');
            out.push_back(b);
        }
        return out;
    }

    // Publishes a manifest offering version. Its only platform entry is keyed by the first update
    // target of the running platform, so the flow finds it. The default signature is empty.
    void offer(const std::string& version, const std::string& package_path = "/pkg", const std::string& sig = "") {
        json m = {{"version", version},
                  {"notes", "Mejoras"},
                  {"pub_date", "2026-12-16T07:00:00Z"},
                  {"platforms",
                   {{platform::make_platform()->update_targets().front(),
                     {{"url", service.url(package_path)}, {"signature", sig}}}}}};
        service.set(endpoint, {200, m.dump()});
    }

    UpdateTempDir tmp;
    MinisignKey key{tmp.path() / "key"};
    UpdateService service;
    fs::path program = tmp.path() / "bin" / "korvo";
    fs::path boxes_file = tmp.path() / "boxes";
    std::shared_ptr<HeadlessBackend> backend;
    const std::string old_program = "#!/bin/sh\nexit 1\n";

    void SetUp() override {
        fs::create_directories(program.parent_path());
        // owner_all gives the test a known permission set, so a failed update can be shown to have
        // left it alone.
        write_file(program, old_program, fs::perms::owner_all);
    }
};

TEST_F(UpdateFlow, ShowsAndFocusesTheMainWindowWithoutAnUpdate) {
    // A service that is started and then destroyed leaves behind an address with nothing answering
    // at it.
    std::string dead;
    {
        UpdateService gone;
        dead = gone.base_url();
    }
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool with_key = true;
        std::string base;  // empty: the service
    } cases[] = {
        {"no update", [&] { service.set(endpoint, {204, ""}); }},
        {"the running version", [&] { offer("1.0.0"); }},
        {"an older version", [&] { offer("0.9.0"); }},
        {"a manifest that is not JSON", [&] { service.set(endpoint, {200, "<html>"}); }},
        {"a manifest without an address", [&] { service.set(endpoint, {200, R"({"version": "2.0.0"})"}); }},
        {"the endpoint fails", [&] { service.set(endpoint, {503, ""}); }},
        {"the service cannot be reached", [] {}, true, dead},
        {"no usable public key", [&] { offer("2.0.0"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // An empty key stands for "no usable public key". Every other case signs nothing, so only
        // that case depends on the key.
        auto app = make_app(c.with_key ? key.pubkey_base64() : "", c.base);
        // run() blocks until exit, so it gets its own thread while this one polls the backend.
        std::thread loop([&] { app->run(); });
        std::vector<std::string> ops;
        // Polls every 10 ms, up to 1000 times (about 10 s), until the main window has at least two
        // operations.
        for (int i = 0; i < 1000; ++i) {
            if (auto main = backend->window("main")) ops = main->ops();
            if (ops.size() >= 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Without an update, the main window gets exactly "show" then "focus", and no box is
        // shown.
        EXPECT_EQ(ops, (std::vector<std::string>{"show", "focus"}));
        EXPECT_TRUE(backend->message_boxes().empty());
        // exit(0) makes run() return so the loop thread can be joined.
        app->exit(0);
        loop.join();
        EXPECT_EQ(read_file(program), old_program);
    }
}

using UpdateFlowDeathTest = UpdateFlow;

TEST_F(UpdateFlowDeathTest, ReportsAFailedDownloadAndEndsWithCodeZero) {
    struct Case {
        const char* name;
        CannedReply package;
        bool tamper;
        std::string error;
    } cases[] = {
        {"download answered 404", {404, "", "text/plain"}, false,
         "`Download request failed with status: 404 Not Found`"},
        {"package altered after signing", {200, "#!/bin/sh\nexit 0\n", "application/octet-stream"}, true,
         "the update package's signature does not verify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's records so boxes() reads only this case.
        fs::remove(boxes_file);
        // For a tampered package, the signature covers the body plus "#", so it cannot verify the
        // bytes served. The 404 case has an empty body, so "x" is signed instead.
        std::string signed_bytes = c.tamper ? c.package.body + "#" : c.package.body;
        // The manifest offers "v1.0.1", but the first box expects "1.0.1", so the leading "v" does
        // not reach the text.
        offer("v1.0.1", "/pkg", key.sign(signed_bytes.empty() ? "x" : signed_bytes));
        service.set("/pkg", c.package);
        EXPECT_EXIT(
            {
                auto app = make_app(key.pubkey_base64());
                app->run();
                std::_Exit(99);
            },
            ::testing::ExitedWithCode(0), "");
        auto shown = boxes();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0][0], "Actualizando Korvo");
        EXPECT_EQ(shown[0][1], "Hay una nueva versión de Korvo (1.0.1). Se descargará e instalará automáticamente.");
        EXPECT_EQ(shown[1][0], "Error de actualización");
        // The error box ends with the service's host and port. The port is taken from base_url
        // after its last colon.
        EXPECT_EQ(shown[1][1], "Error al actualizar: " + c.error + "\n\nPor favor descarga manualmente desde 127.0.0.1:" +
                                   service.base_url().substr(service.base_url().rfind(':') + 1));
        // An empty operations field at the time of the error box means the main window had not
        // been shown.
        EXPECT_EQ(shown[1][2], "") << "the main window was shown";
        EXPECT_EQ(read_file(program), old_program);
        // The failed update leaves the file's bytes and its owner_all permissions unchanged.
        EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

TEST_F(UpdateFlowDeathTest, AValidUpdateReplacesTheProgramAndRestartsIt) {
    fs::path marker = tmp.path() / "restarted";
    // The package is a shell script that writes "$0" and "$#" into the marker file and exits with
    // 7. That 7 can only come from the new program, so the expected exit code proves the restart
    // ran it.
    const std::string package = "#!/bin/sh\necho \"restarted $0 $#\" > '" + marker.string() + "'\nexit 7\n";
    offer("1.0.1", "/pkg", key.sign(package));
    service.set("/pkg", {200, package, "application/octet-stream"});
    EXPECT_EXIT(
        {
            auto app = make_app(key.pubkey_base64());
            app->run();
            std::_Exit(99);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(read_file(program), package);
    // The installed program ends up with mode 0755, whatever the old file had.
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    // The marker shows the new program was started from the program's own path with no arguments.
    EXPECT_EQ(read_file(marker), "restarted " + program.string() + " 0\n");
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0][0], "Actualizando Korvo");
    // The package was fetched exactly once.
    EXPECT_EQ(service.hits("/pkg"), 1);
}

TEST(UpdateErrorText, EndsWithTheServiceHost) {
    struct Case {
        const char* base;
        const char* message;
    } cases[] = {
        {"https://korvo.tavemi.com", "Error al actualizar: boom\n\nPor favor descarga manualmente desde korvo.tavemi.com"},
        {"http://127.0.0.1:29600", "Error al actualizar: boom\n\nPor favor descarga manualmente desde 127.0.0.1:29600"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lib::format_update_error(fw::UpdaterError("boom"), c.base), c.message);
}

}  // namespace
}  // namespace korvo
