#include "lib/shell.hpp"

namespace korvo::lib {

void run_sync_loop(fw::AppHandle app) {
    for (;;) app->runtime().sleep_for(std::chrono::seconds(5));
}

}  // namespace korvo::lib
