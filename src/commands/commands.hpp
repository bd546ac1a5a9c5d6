#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "framework/fs_scope.hpp"
#include "framework/invoke.hpp"
#include "net/http.hpp"

namespace korvo::commands {

// A page command of the program: it reads its arguments (an ArgError ends it),
// does its work and answers the call once.
struct Command {
    std::string_view name;
    void (*run)(fw::InvokeCall& call);
};

// A required path or name argument. A NUL in it would end it at the
// system's calls and in every text that quotes it, so one that holds a NUL
// is refused with the fs plug-in's text.
inline std::string path_arg(const fw::InvokeCall& call, const std::string& key) {
    std::string text = fw::arg_text(call, key);
    if (text.find('\0') != std::string::npos) throw std::runtime_error(fw::path_nul_text);
    return text;
}

// The command groups, one a source file.
std::vector<Command> auth_commands();          // login, logout, save_token, get_token
std::vector<Command> app_commands();           // logged_in, open_main_window, hide_main_window
std::vector<Command> files_commands();         // list_files, download_file, delete_file, create_folder, upload_file
std::vector<Command> notification_commands();  // send_bubble
std::vector<Command> sync_commands();          // start_sync, stop_sync, the folder and status commands

}  // namespace korvo::commands
