/*
 * Replaces a file in one step: the new content fills a hidden temporary file beside the target,
 * and commit renames it over the target, so readers see either the old file or the whole new one.
 * The constructor creates the temporary and sets its mode. write loops until every byte is out.
 * commit flushes and closes the temporary, renames it, then flushes the directory. The destructor
 * removes the temporary unless commit renamed it. remove_stale_temporaries deletes temporaries of
 * the same target left behind earlier.
 */
#include "net/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "net/http.hpp"

namespace korvo::net {

namespace {

[[noreturn]] void fail(int e) { throw IoError(e, os_error_text(e)); }

// The temporary file of `target` before its six random characters.
std::string temporary_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".part-"; }
// The six X's are replaced in place by mkostemp, which is why the name length is fixed for the
// stale-file match.
constexpr std::size_t temporary_suffix_length = 6;  // mkostemp's XXXXXX

// The process's file-creation mask, read without changing it.
mode_t current_umask() {
    // The line reads like "Umask:\t0022", and it is parsed in base 8; if the file or the line is
    // missing, 022 is assumed.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, int wanted) : target_(std::move(target)) {
    std::filesystem::path dir = target_.parent_path();
    if (dir.empty()) dir = ".";
    // For the target "/d/a.txt", the temporary name is "/d/.a.txt.part-XXXXXX".
    temp_ = (dir / (temporary_prefix(target_) + std::string(temporary_suffix_length, 'X'))).string();
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) fail(errno);
    // A new file gets the mode any new file would get; a replaced one keeps its own.
    struct stat st {};
    // An explicit wanted mode wins; otherwise an existing regular target keeps its permission
    // bits; otherwise, with umask 022, the mode is 0644.
    mode_t mode = wanted >= 0 ? static_cast<mode_t>(wanted)
                  : ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777)
                                                                           : (0666 & ~current_umask());
    if (::fchmod(fd_, mode) != 0) {
        int e = errno;
        ::close(fd_);
        ::unlink(temp_.c_str());
        fail(e);
    }
}

AtomicFileWriter::~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(temp_.c_str());
}

void AtomicFileWriter::write(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void AtomicFileWriter::commit() {
    if (::fsync(fd_) != 0) fail(errno);
    int rc = ::close(fd_);
    // fd_ is cleared before rc is checked, so the destructor never closes the descriptor a second
    // time.
    fd_ = -1;
    if (rc != 0) fail(errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
    // Set only after the rename, so a failure earlier in commit still lets the destructor unlink
    // the temporary.
    done_ = true;
    std::filesystem::path dir = target_.parent_path();
    // Flushing the directory makes the rename itself durable; a failure to open or flush the
    // directory is ignored.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void remove_stale_temporaries(const std::filesystem::path& target) {
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string prefix = temporary_prefix(target);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Only names of exactly the prefix plus six characters match, so another target's
        // temporaries are never removed.
        if (name.size() != prefix.size() + temporary_suffix_length || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace korvo::net
