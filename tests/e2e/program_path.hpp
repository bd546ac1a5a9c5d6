#pragma once
#include <filesystem>

namespace korvo::test {

// The program of this build, which the end-to-end tests start.
const std::filesystem::path& program_path();

}  // namespace korvo::test
