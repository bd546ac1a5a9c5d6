#pragma once
// The application as the framework's tests drive it: test::RunningApp with
// the program's own commands recorded (see its `commands_recorded`).
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sys.hpp"
#include "config/app_context.hpp"
#include "framework/app.hpp"
#include "framework/plugins/catalogue.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/os.hpp"
#include "support/platform_fixture.hpp"

namespace korvo::acl_test {

inline const std::string service = "http://127.0.0.1:29600";
// The service's start page, where most of these tests' calls come from.
inline const std::string page = service + "/inicio";

using test::RecordingPlatform;
using test::RunningApp;

// The options of that application: `platform` in place of the recording
// one, `adjust` to change the built-in context (a test capability).
inline RunningApp::Options gate(std::shared_ptr<platform::Platform> platform = nullptr,
                                std::function<void(fw::AppContext&)> adjust = nullptr) {
    RunningApp::Options o;
    o.service_base_url = service;
    o.commands_recorded = true;
    o.platform = std::move(platform);
    o.adjust = std::move(adjust);
    return o;
}

// A call of window `label`'s document `document` handed straight to its
// plug-in on the event loop, as the bridge hands it on; its answer comes
// here even when the window shows another document by then.
inline std::future<fw::headless::PageAnswer> direct_call(RunningApp& g, const std::string& label,
                                                         std::uint64_t document, const std::string& cmd,
                                                         const json& args) {
    auto answer = std::make_shared<std::promise<fw::headless::PageAnswer>>();
    auto got = answer->get_future();
    fw::InvokeCall call;
    call.name = cmd;
    call.args = args;
    call.window_label = label;
    call.page_url = page;
    call.page_id = document;
    call.app = g.app;
    call.responder = std::make_shared<fw::Responder>([answer](bool ok, const std::string& text) {
        answer->set_value({ok, json::parse(text, nullptr, false)});
    });
    g.backend->post([&g, cmd, call]() mutable {
        auto bar = cmd.find('|');
        fw::run_or_reject(call, [&](fw::InvokeCall& c) {
            if (!g.app->plugin(cmd.substr(7, bar - 7))->invoke(cmd.substr(bar + 1), c)) c.reject("no such command");
        });
    });
    g.backend->sync();
    return got;
}

}  // namespace korvo::acl_test
