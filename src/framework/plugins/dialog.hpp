#pragma once
#include <optional>
#include <string>

#include "framework/backend.hpp"
#include "framework/plugin.hpp"

namespace korvo::fw {

// The dialog plug-in ("dialog"): blocking native dialogs. The calling thread
// waits while the main thread shows the dialog.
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

private:
};

}  // namespace korvo::fw
