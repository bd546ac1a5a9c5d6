#include "lib/shell.hpp"

namespace korvo::lib {

// Without a usable updater the flow only shows the main window.
void run_update_flow(fw::AppHandle app) { show_main_window(*app); }

}  // namespace korvo::lib
