#pragma once
#include <spdlog/spdlog.h>

#include <string_view>

namespace korvo::fw {

// The framework's logger: standard error, level from KORVO_LOG
// (trace, debug, info, warn, error, off; default warn).
spdlog::logger& log();
void logger_init();

// A fatal error of the program: the message on standard error, exit code 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace korvo::fw
