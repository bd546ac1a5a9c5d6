#include "framework/log.hpp"

#include "base/sys.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#ifdef KORVO_SPDLOG_BUILT_HERE
// Where the system has no compiled spdlog (the Windows build), its
// non-template parts are compiled here, once, instead of in every file that
// logs; the rest of the program sees only its declarations.
#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/sinks/stdout_color_sinks-inl.h>
#include <spdlog/spdlog-inl.h>
#ifdef _WIN32
#include <spdlog/sinks/wincolor_sink-inl.h>
#else
#include <spdlog/sinks/ansicolor_sink-inl.h>
#endif
#endif

#include <cstdio>
#include <cstdlib>

namespace korvo::fw {

namespace {
std::shared_ptr<spdlog::logger> make_logger() {
    auto l = spdlog::stderr_color_mt("korvo");
    l->set_pattern("[%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n] %v");
    l->set_level(spdlog::level::warn);
    return l;
}
}  // namespace

spdlog::logger& log() {
    static std::shared_ptr<spdlog::logger> logger = make_logger();
    return *logger;
}

void logger_init() {
    auto& l = log();
    if (const char* lvl = std::getenv("KORVO_LOG")) l.set_level(spdlog::level::from_str(lvl));
}

void fatal(std::string_view message) {
    std::fflush(stdout);
    base::sys::write_stderr(std::string(message) + "\n");
    base::sys::exit_now(101);
}

}  // namespace korvo::fw
