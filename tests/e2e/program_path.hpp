#pragma once
#include <filesystem>

namespace korvo::test {

// The program of this build, which the end-to-end tests start.
const std::filesystem::path& program_path();
// The window backend module of this build, for the tests that load it into
// their own process.
const std::filesystem::path& gtk_module_path();

}  // namespace korvo::test
