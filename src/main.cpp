/*
 * Starts the shell with the command-line arguments, a GTK backend made on demand and this
 * platform's services.
 */
#include "framework/gtk/gtk_backend.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    korvo::shell::RunOptions options;
    options.args.assign(argv, argv + argc);
    options.make_backend = [] { return korvo::fw::gtk::make_backend(); };
    options.platform = korvo::platform::make_platform();
    korvo::shell::run(std::move(options));
}
