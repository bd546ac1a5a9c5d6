// Each harness defines LLVMFuzzerTestOneInput. fuzz/run.sh builds it with
// libFuzzer; the normal build links it with replay.cpp, which feeds it every
// file of its seed corpus (one CTest test per harness).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace korvo::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first newline: the part before and the part after.
inline std::pair<std::string_view, std::string_view> split_line(std::string_view input) {
    auto nl = input.find('\n');
    if (nl == std::string_view::npos) return {input, {}};
    return {input.substr(0, nl), input.substr(nl + 1)};
}

}  // namespace korvo::fuzz
