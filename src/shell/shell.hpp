#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "framework/app.hpp"
#include "base/sys.hpp"

namespace korvo::shell {

inline constexpr int loopback_port = 29513;

struct RunOptions {
    std::vector<std::string> args;  // element 0 is the program path
    // Made only for a full start, after the hand-over.
    std::function<std::shared_ptr<fw::Backend>()> make_backend;
    std::shared_ptr<platform::Platform> platform;
    config::BuiltInSettings settings = config::built_in_settings();
    std::shared_ptr<fw::Runtime> runtime;  // tests inject clocks
};

// The program's start. Ends the process itself.
[[noreturn]] void run(RunOptions options);

// The hand-over target for a command line: "/open-module?name={value}",
// "/show-panel", or none when "--module" is the last element.
std::optional<std::string> handover_target(const std::vector<std::string>& args);

// Sends the hand-over request; true when a running instance of this user
// answered with a 2xx status line. The whole exchange gets `limit`. A
// listener of another user is not spoken to: the start goes on, with a
// line on standard error.
// `owner_of` tells whose program holds the other end of the connection, by
// its local and its peer port.
using PeerUserCheck = std::function<base::sys::PeerUser(int local_port, int peer_port)>;
bool hand_over(const std::string& target, int port = loopback_port,
               std::chrono::seconds limit = std::chrono::seconds(30),
               const PeerUserCheck& owner_of = base::sys::loopback_peer_user);

// Builds the whole application (start-up steps 3 to 10) without running it.
fw::AppHandle build_app(RunOptions& options);

// The set-up step and the window-event handler.
void setup_app(const fw::AppHandle& app);
void handle_window_event(fw::App& app, fw::Window& window, fw::WindowEvent& event);

// The command registry: handled (true) or not.
bool dispatch_command(fw::InvokeCall& call);

// Shows and focuses "main" when it exists (the update flow's ending).
void show_main_window(fw::App& app);

// Long-lived activities started by the set-up step.
void run_update_flow(fw::AppHandle app);
// The update-failure message: the error's text, then where to download by hand.
std::string format_update_error(const std::exception& error, const std::string& service_base_url);
// The periodic sync (run_sync_pass): a pass after each 5 s wait. `stop`, asked
// after each wait, ends the loop when it answers true; without it the loop
// runs as long as the process.
void run_sync_loop(fw::AppHandle app, const std::function<bool()>& stop = {});
void pick_sync_folder_task(fw::AppHandle app);
// Runs pick_sync_folder_task as a task unless one runs already for this
// application: at most one folder picker is open at a time. False when one was.
bool start_sync_folder_picker(const fw::AppHandle& app);
bool sync_folder_picker_running(const fw::App& app);

}  // namespace korvo::shell
