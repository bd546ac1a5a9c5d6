#pragma once
#include <cstdint>
#include <string>

#include "framework/fs_scope.hpp"
#include "framework/invoke.hpp"
#include "framework/plugin.hpp"

namespace korvo::fw {

// The fs plug-in ("fs"): the pages' file access, within the "fs" scope of the
// access-control tables. Every path is checked on its canonical form and then
// opened by walking down from the scope's folder without following links
// (see framework/fs_scope.hpp and platform/beneath.hpp). Commands and their
// arguments are listed in docs/page-api.md.
class FsPlugin : public AppBoundPlugin {
public:
    std::string name() const override { return "fs"; }
    bool invoke(const std::string& command, InvokeCall& call) override;

    // A whole file answered by read_file at most; larger ones are read in
    // chunks through a file resource.
    static constexpr std::uint64_t whole_file_limit = 64ull << 20;
    static constexpr std::uint64_t chunk_default = 1ull << 20;
    static constexpr std::uint64_t chunk_limit = 16ull << 20;

};

// The checked path of a call's `path` and `options.baseDir`, read as the fs
// commands read them. Throws ScopeError or an argument error.
ScopedPath fs_call_path(const InvokeCall& call);

// The whole of a checked file, opened beneath its scope's folder. A file of
// more than `limit` bytes throws std::runtime_error(too_large).
std::string read_scoped_file(const ScopedPath& p, std::uint64_t limit, const std::string& too_large);

}  // namespace korvo::fw
