#pragma once
#include <filesystem>

namespace korvo::test {

// The checkout the tests were built from, and the build folder.
const std::filesystem::path& source_dir();
const std::filesystem::path& binary_dir();

}  // namespace korvo::test
