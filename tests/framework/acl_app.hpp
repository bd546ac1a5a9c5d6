#pragma once
// The application as the framework's tests drive it: test::RunningApp with
// the program's own commands recorded (see its `commands_recorded`).
#include <stdlib.h>

#include <filesystem>
#include <functional>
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

}  // namespace korvo::acl_test
