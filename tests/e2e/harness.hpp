#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devservice/devservice.hpp"
#include "e2e/program_path.hpp"
#include "net/json.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"

struct _XDisplay;  // Xlib's Display

namespace korvo::e2e {

using namespace std::chrono_literals;

// The real program under the desktop session, against the devservice on its
// built-in address, with pages that report back to the test.
class Desktop {
public:
    // `configure` may change the devservice's options (an update offer, the
    // devservice's own pages). The service starts with the first program, so
    // tests may add routes before that.
    explicit Desktop(const std::function<void(devservice::Options&)>& configure = {});
    ~Desktop();

    // Starts this program file instead of the built one (a copy that an
    // update may replace).
    void set_program(std::filesystem::path program) { program_ = std::move(program); }

    // The script the driver page at `path` runs; it gets `desk` (the page API)
    // and `report(name, value)`.
    void set_script(const std::string& path, const std::string& js);

    // Serves these devservice pages (path -> file of the devservice's pages)
    // with `script` put before their closing body tag: a driver that plays
    // the person at the window.
    void drive_pages(const std::map<std::string, std::string>& pages, const std::string& script);

    // An environment variable for the programs started from now on.
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

    // Starts the program with the given arguments (element 0 is added).
    pid_t start(const std::vector<std::string>& args = {});
    // The exit code, or none when it is still running after `wait`.
    std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds wait);
    bool alive(pid_t pid);

    // The first report of that name (waits for it).
    std::optional<json> report(const std::string& name, std::chrono::milliseconds wait = 20s);
    // Records a report, for routes a test adds itself.
    void add_report(const std::string& name, const json& value);
    // How many reports of that name have come.
    std::size_t report_count(const std::string& name);
    // Waits for a report of that name with that value.
    bool wait_report(const std::string& name, const json& value, std::chrono::milliseconds wait = 20s);

    // A site that is not the service: another origin on loopback, and another
    // site too (its host is not the service's, 127.0.0.1). It serves
    // "/foreign/{name}" as a page that runs the driver script (whose reports
    // and scripts are the test's, by path) and starts with the service.
    static std::string foreign_origin() { return "http://localhost:29700"; }
    httplib::Server& foreign() { return foreign_; }

    // The addresses the program handed to the system's browser (a stand-in
    // xdg-open records them); waits until at least `n` have come.
    std::vector<std::string> opened(std::size_t n = 1, std::chrono::milliseconds wait = 20s);

    devservice::DevService& service() { return *service_; }
    const std::filesystem::path& home() const { return home_; }
    std::string log() const;

private:
    std::unique_ptr<devservice::DevService> service_;
    httplib::Server foreign_;
    std::thread foreign_thread_;
    std::filesystem::path home_;
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::string> scripts_;
    std::map<std::string, std::string> env_;
    std::multimap<std::string, json> reports_;
    std::vector<pid_t> pids_;
    bool serving_ = false;
    std::filesystem::path program_ = test::program_path();
};

using test::eventually;

// A connection to the test display (Xlib's Display), or null. Requests about
// a window that went away meanwhile fail quietly instead of ending the test
// program, as Xlib's default error handler would.
::_XDisplay* open_display();
// The window with this title at or below `window` (an X window id), or 0.
unsigned long find_titled(::_XDisplay* display, unsigned long window, const std::string& title);

// Asks the window manager protocol to close the top-level window with this
// title, as the title bar's close button does. False when none is found.
bool close_window_titled(const std::string& title);
// A person's click, through the X server's test extension, with the first
// button at a point of the shown top-level window with this title (`fx` and
// `fy` are fractions of its width and height). False when none is shown.
bool click_window_titled(const std::string& title, double fx = 0.5, double fy = 0.5);
// Whether a top-level window with this title is on the display.
bool window_titled(const std::string& title);

// A page script's start that asks the loopback endpoint's callback for a
// token with an image and with a fetch, as any website could; `image` and
// `fetched` then say how each ended.
inline constexpr const char* callback_probes = R"(
        const endpoint = 'http://127.0.0.1:29513/desktop-callback?token=';
        const image = await new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve('loaded');
            img.onerror = () => resolve('failed');
            img.src = endpoint + 'from-an-image';
        });
        let fetched;
        try { await fetch(endpoint + 'from-a-fetch', { mode: 'no-cors' }); fetched = 'answered'; } catch (e) { fetched = 'failed'; }
)";

// The login token the program has stored (null when there is none).
json stored_token(Desktop& d);

}  // namespace korvo::e2e
