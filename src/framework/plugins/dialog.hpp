#pragma once
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "framework/backend.hpp"
#include "framework/plugin.hpp"

namespace korvo::fw {

// Dialogs of a window's pages that may wait behind the one it shows; one
// more is refused at once.
inline constexpr std::size_t max_waiting_dialogs_per_window = 8;

// The dialog plug-in ("dialog"): native dialogs. The pages' dialogs are shown
// one at a time per window, on the main thread, and answered from there: no
// worker waits for a person. The program's own (*_blocking) dialogs wait on
// the calling thread while the main thread shows them.
class DialogPlugin : public AppBoundPlugin {
public:
    std::string name() const override { return "dialog"; }
    // The pages' dialogs: message, open, save (see the page API document).
    bool invoke(const std::string& command, InvokeCall& call) override;

    // A folder picker.
    FolderChoice pick_folder_blocking(const std::string& title);
    // A folder picker that gives only a folder the program can keep by its
    // path: one on this computer whose path is UTF-8 text, as the stores keep
    // text. Any other choice is refused with a message box and the picker is
    // shown again. None when cancelled.
    std::optional<std::string> pick_local_folder_blocking(const std::string& title);
    // An information box with one OK button and no parent window.
    void message_blocking(const std::string& title, const std::string& message);

    // A page's dialog: `show` runs on the main thread, and answers the call,
    // once the window's earlier ones have been answered; throws when too many
    // wait already.
    void show_in_turn(const InvokeCall& call, std::function<void(const InvokeCall&)> show);

private:
    struct Shown {
        InvokeCall call;
        std::function<void(const InvokeCall&)> show;  // runs on the main thread and answers the call
    };
    struct Turn {
        bool showing = false;
        std::deque<Shown> waiting;
    };
    void show_now(Shown shown);

    std::mutex m_;
    std::map<std::string, Turn> turns_;  // by window label
};

}  // namespace korvo::fw
