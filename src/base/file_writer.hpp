#pragma once
#include <filesystem>
#include <string>

#include "base/sys.hpp"

namespace korvo::base {

// Writes a file in full or not at all: the bytes go to a temporary file beside
// the target, which replaces the target only on commit(). Without a commit the
// temporary file is removed and the target is left as it was.
// The commit flushes the file and its folder. Every failure throws sys::OsError
// with the system's text.
class AtomicFileWriter {
public:
    // A new target gets the mode a new file would get and a replaced one keeps
    // its own, unless `mode` is given.
    explicit AtomicFileWriter(std::filesystem::path target, int mode = -1);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    void write(const char* data, std::size_t size);
    void commit();

private:
    void discard();
    std::filesystem::path target_;
    std::filesystem::path temp_;
    base::sys::File file_;
    bool done_ = false;
};

// Removes what interrupted writers of `target` left behind: its temporary
// files, which may hold copies of the old content. Call it only where no
// writer of the same target runs. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace korvo::base
