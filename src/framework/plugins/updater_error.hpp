#pragma once
#include <stdexcept>

namespace korvo::fw {

// A failure of the updater; what() is its display text.
struct UpdaterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace korvo::fw
