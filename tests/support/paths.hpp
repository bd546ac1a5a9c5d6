#pragma once
#include <filesystem>

namespace korvo::test {

// The checkout the tests were built from, and the build folder.
const std::filesystem::path& source_dir();
const std::filesystem::path& binary_dir();
// The program the process tests start (platform/echo_args.cpp).
const std::filesystem::path& echo_args_program();
#ifdef _WIN32
// The folder of the shortcut tests' powershell.exe stand-in.
const std::filesystem::path& powershell_standin_dir();
#endif

}  // namespace korvo::test
