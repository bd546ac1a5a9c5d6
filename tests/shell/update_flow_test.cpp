// The start-up update flow with the real configuration, updater and dialog
// plug-ins against a loopback update service.
#include <gtest/gtest.h>

#include <fstream>

#include "config/app_context.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless.hpp"
#include "framework/plugins/catalogue.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/updater.hpp"
#include "shell/shell.hpp"
#include "base/sys.hpp"
#include "support/child_run.hpp"
#include "support/eventually.hpp"
#include "support/os.hpp"
#include "support/update_fixtures.hpp"

namespace korvo {
namespace {

using namespace korvo::testing;
using fw::headless::HeadlessBackend;
using base::sys::utf8_path;
using base::sys::utf8_text;

const std::string endpoint = "/app/updater/korvo_desktop";

// What an application running the flow is made of: the service, the key,
// its program file `program`, and `boxes_file`, to which its message boxes
// are written while they are open (title, message and the main window's
// operations so far).
struct FlowSetup {
    std::string base_url;
    std::string pubkey;
    fs::path program;
    fs::path boxes_file;
    int floor_seconds = 0;  // the download's speed floor is 1 KiB/s over this long; 0: the program's own

    std::string to_text() const {
        return json{{"base_url", base_url},
                    {"pubkey", pubkey},
                    {"program", utf8_text(program)},
                    {"boxes_file", utf8_text(boxes_file)},
                    {"floor_seconds", floor_seconds}}
            .dump();
    }
    static FlowSetup from_text(const std::string& text) {
        json j = json::parse(text);
        return {j.at("base_url"), j.at("pubkey"), utf8_path(j.at("program").get<std::string>()),
                utf8_path(j.at("boxes_file").get<std::string>()), j.value("floor_seconds", 0)};
    }
};

// An application whose set-up step runs only the update flow.
fw::AppHandle make_flow_app(const FlowSetup& s, std::shared_ptr<HeadlessBackend>& backend) {
    config::BuiltInSettings settings{s.base_url, s.pubkey};
    fw::Builder b(fw::core_plugins());
    fw::UpdateSpeedFloor floor;
    if (s.floor_seconds > 0) floor.over = std::chrono::seconds(s.floor_seconds);
    b.plugin(std::make_shared<fw::UpdaterPlugin>(floor)).plugin(std::make_shared<fw::DialogPlugin>());
    b.manage(std::make_shared<config::BuiltInSettings>(settings));
    b.setup([](fw::AppHandle app) { app->runtime().spawn([app] { shell::run_update_flow(app); }); });
    backend = std::make_shared<HeadlessBackend>();
    std::weak_ptr<HeadlessBackend> weak = backend;  // the backend holds this callback
    auto file = s.boxes_file;
    backend->on_message_box([weak, file](const std::string& title, const std::string& message) {
        std::ofstream out(file, std::ios::app | std::ios::binary);
        std::string ops;
        auto be = weak.lock();
        if (auto main = be ? be->window("main") : nullptr)
            for (const auto& op : main->ops()) ops += op + ",";
        out << title << '\x1f' << message << '\x1f' << ops << '\x1e';
    });
    return b.build(config::build_app_context(settings), backend, std::make_shared<ProgramFilePlatform>(s.program));
}

// The flow run to its end in a child process: the process ends inside it.
const bool flow_child = test::register_child("update-flow", [](const std::string& input) {
    std::shared_ptr<HeadlessBackend> backend;
    auto app = make_flow_app(FlowSetup::from_text(input), backend);
    app->run();
});

class UpdateFlow : public ::testing::Test {
protected:
    FlowSetup setup(const std::string& pubkey, const std::string& base_url = "") const {
        return {base_url.empty() ? service.base_url() : base_url, pubkey, program, boxes_file, floor_seconds};
    }

    fw::AppHandle make_app(const std::string& pubkey, const std::string& base_url = "") {
        return make_flow_app(setup(pubkey, base_url), backend);
    }

    // The flow with the test's key, run in a child process to its end.
    test::ChildEnd run_flow_to_the_end(const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        return test::run_child("update-flow", setup(key.pubkey_base64()).to_text(), environment);
    }

    // (title, message, main window operations) of every box shown.
    std::vector<std::array<std::string, 3>> boxes() const {
        std::vector<std::array<std::string, 3>> out;
        std::string all = read_file(boxes_file), rec;
        std::stringstream ss(all);
        while (std::getline(ss, rec, '\x1e')) {
            std::array<std::string, 3> b;
            std::stringstream rs(rec);
            for (auto& f : b) std::getline(rs, f, '\x1f');
            out.push_back(b);
        }
        return out;
    }

    // Offers `version` under `target` (this build's first by default).
    void offer(const std::string& version, const std::string& package_path = "/pkg", const std::string& sig = "",
               std::string target = "") {
        if (target.empty()) target = platform::make_platform()->update_targets().front();
        json m = {{"version", version},
                  {"notes", "Mejoras"},
                  {"pub_date", "2026-12-16T07:00:00Z"},
                  {"platforms", {{target, {{"url", service.url(package_path)}, {"signature", sig}}}}}};
        service.set(endpoint, {200, m.dump()});
    }

    UpdateTempDir tmp;
    MinisignKey key{tmp.path() / "key"};
    UpdateService service;
    fs::path program = tmp.path() / "bin" / "korvo";
    fs::path boxes_file = tmp.path() / "boxes";
    std::shared_ptr<HeadlessBackend> backend;
    const std::string old_program = "#!/bin/sh\nexit 1\n";
    int floor_seconds = 0;

    void SetUp() override {
        fs::create_directories(program.parent_path());
        write_file(program, old_program, fs::perms::owner_all);
    }
};

TEST_F(UpdateFlow, ShowsAndFocusesTheMainWindowWithoutAnUpdate) {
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
        auto app = make_app(c.with_key ? key.pubkey_base64() : "", c.base);
        std::thread loop([&] { app->run(); });
        std::vector<std::string> ops;
        korvo::test::eventually([&] {
            if (auto main = backend->window("main")) ops = main->ops();
            return ops.size() >= 2;
        });
        EXPECT_EQ(ops, (std::vector<std::string>{"show", "focus"}));
        EXPECT_TRUE(backend->message_boxes().empty());
        app->exit(0);
        loop.join();
        EXPECT_EQ(read_file(program), old_program);
    }
}

// These end the process: the flow runs in a child (the test program started
// again) against this test's service, key and files.
using UpdateFlowExit = UpdateFlow;

TEST_F(UpdateFlowExit, ReportsAFailedDownloadAndEndsWithCodeZero) {
    // A package that comes at 256 bytes a second, a quarter of the floor
    // (here 1 KiB/s over two seconds, not the program's 60).
    CannedReply trickling{200, "#!/bin/sh\nexit 0\n" + std::string(1 << 20, '#'), "application/octet-stream"};
    trickling.trickle = std::chrono::milliseconds(250);
    trickling.trickle_bytes = 64;
    struct Case {
        const char* name;
        CannedReply package;
        bool tamper;
        std::string error;
        int floor_seconds = 0;
    } cases[] = {
        {"download answered 404", {404, "", "text/plain"}, false,
         "`Download request failed with status: 404 Not Found`"},
        {"package altered after signing", {200, "#!/bin/sh\nexit 0\n", "application/octet-stream"}, true,
         "the update package's signature does not verify"},
        {"package trickles", trickling, false,
         "error reading the response body from url (" + service.url("/pkg") + ")", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(boxes_file);
        floor_seconds = c.floor_seconds;
        std::string signed_bytes = c.tamper ? c.package.body + "#" : c.package.body;
        offer("v1.0.1", "/pkg", key.sign(signed_bytes.empty() ? "x" : signed_bytes));
        service.set("/pkg", c.package);
        auto end = run_flow_to_the_end();
        EXPECT_EQ(end.exit_code, 0) << end.output;
        auto shown = boxes();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0][0], "Actualizando Korvo");
        EXPECT_EQ(shown[0][1], "Hay una nueva versión de Korvo (1.0.1). Se descargará e instalará automáticamente.");
        EXPECT_EQ(shown[1][0], "Error de actualización");
        EXPECT_EQ(shown[1][1], "Error al actualizar: " + c.error + "\n\nPor favor descarga manualmente desde 127.0.0.1:" +
                                   service.base_url().substr(service.base_url().rfind(':') + 1));
        EXPECT_EQ(shown[1][2], "") << "the main window was shown";
        EXPECT_EQ(read_file(program), old_program);
#ifndef _WIN32
        EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    }
}

// Not on Windows, where an update is an installer that replaces the
// program, not a new program file.
#ifndef _WIN32
TEST_F(UpdateFlowExit, AValidUpdateReplacesTheProgramAndRestartsIt) {
    fs::path marker = tmp.path() / "restarted";
    const std::string package = "#!/bin/sh\necho \"restarted $0 $#\" > '" + marker.string() + "'\nexit 7\n";
    offer("1.0.1", "/pkg", key.sign(package));
    service.set("/pkg", {200, package, "application/octet-stream"});
    auto end = run_flow_to_the_end();
    EXPECT_EQ(end.exit_code, 7) << end.output;
    EXPECT_EQ(read_file(program), package);
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(read_file(marker), "restarted " + program.string() + " 0\n");
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0][0], "Actualizando Korvo");
    EXPECT_EQ(service.hits("/pkg"), 1);
}
#endif

#ifdef _WIN32
// A tiny NSIS installer (64-bit, as wine here runs only those) that writes
// `marker` with its command line when it runs silently, and installs nothing
// when it is started with its window, which would wait for a person.
std::string build_installer(const fs::path& dir, const fs::path& marker) {
    fs::create_directories(dir);
    std::string m = marker.string(), part = m + ".part";
    write_file(dir / "installer.nsi", "Unicode true\n"
                                      "Target amd64-unicode\n"
                                      "Name \"Korvo\"\n"
                                      "OutFile \"korvo-update.exe\"\n"
                                      "RequestExecutionLevel user\n"
                                      "Function .onInit\n"
                                      "  IfSilent +2\n"
                                      "  Abort\n"
                                      "FunctionEnd\n"
                                      "Section\n"
                                      "  FileOpen $0 \"" + part + "\" w\n"
                                      "  FileWrite $0 \"$CMDLINE\"\n"
                                      "  FileClose $0\n"
                                      "  Rename \"" + part + "\" \"" + m + "\"\n"
                                      "SectionEnd\n");
    if (test::run_program({"makensis", "-V1", (dir / "installer.nsi").string()}) != 0)
        throw std::runtime_error("makensis could not build the test installer");
    return read_file(dir / "korvo-update.exe");
}

TEST_F(UpdateFlowExit, OnWindowsTheVerifiedInstallerRunsSilentlyAndTheProgramEnds) {
    fs::path marker = tmp.path() / "installed";
    const std::string installer = build_installer(tmp.path() / "nsis", marker);
    // The child's temporary folder, where the updater writes the installer.
    fs::path temp = tmp.path() / "temp";
    fs::create_directories(temp);
    const std::vector<std::pair<std::string, std::string>> env{{"TMP", temp.string()}, {"TEMP", temp.string()}};
    service.set("/setup", {200, installer, "application/octet-stream"});

    // A package whose signature does not match: the failure box, and
    // nothing written or started.
    offer("1.0.1", "/setup", key.sign(installer + "#"), "windows-x86_64");
    auto end = run_flow_to_the_end(env);
    EXPECT_EQ(end.exit_code, 0) << end.output;
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1][0], "Error de actualización");
    EXPECT_EQ(shown[1][1].rfind("Error al actualizar: the update package's signature does not verify\n\n", 0), 0u)
        << shown[1][1];
    EXPECT_TRUE(fs::is_empty(temp)) << "something was written before the package verified";
    EXPECT_FALSE(fs::exists(marker)) << "the installer ran";

    // The genuine one: downloaded, verified, started silently, and the
    // program ends with 0 so that it can be replaced.
    fs::remove(boxes_file);
    offer("1.0.1", "/setup", key.sign(installer), "windows-x86_64");
    end = run_flow_to_the_end(env);
    EXPECT_EQ(end.exit_code, 0) << end.output;
    shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0][0], "Actualizando Korvo");
    EXPECT_EQ(shown[0][2], "") << "the main window was shown";
    EXPECT_EQ(service.hits("/setup"), 2);
    // The installer runs on after the program has ended.
    // Written aside and renamed: under wine the renamed file can exist a
    // moment before it can be opened for reading, so its text is waited for.
    ASSERT_TRUE(korvo::test::eventually([&] { return !read_file(marker).empty(); }, std::chrono::seconds(60)))
        << "the installer did not run silently";
    std::string command_line = read_file(marker);
    EXPECT_NE(command_line.find("Korvo-setup.exe"), std::string::npos) << command_line;
    EXPECT_EQ(command_line.substr(command_line.size() - 3), " /S") << command_line;
    EXPECT_EQ(read_file(program), old_program);
}
#endif

TEST(UpdateErrorText, EndsWithTheServiceHost) {
    struct Case {
        const char* base;
        const char* message;
    } cases[] = {
        {"https://korvo.tavemi.com", "Error al actualizar: boom\n\nPor favor descarga manualmente desde korvo.tavemi.com"},
        {"http://127.0.0.1:29600", "Error al actualizar: boom\n\nPor favor descarga manualmente desde 127.0.0.1:29600"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::format_update_error(fw::UpdaterError("boom"), c.base), c.message);
}

}  // namespace
}  // namespace korvo
