#pragma once
// Code that GTK, GLib, WebKit or libdbusmenu call back runs inside their C
// frames, which an exception must never unwind through.
#include <exception>

#include "framework/log.hpp"

namespace korvo::fw::gtk {

// Runs `f`; whatever it throws is logged as the failure of `what` and goes no
// further.
template <class F>
void guarded(const char* what, F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        try {
            log().error("{} failed: {}", what, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log().error("{} failed", what);
        } catch (...) {
        }
    }
}

}  // namespace korvo::fw::gtk
