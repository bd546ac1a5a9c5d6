#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/sys.hpp"
#include "net/multipart.hpp"

namespace korvo::net {

// The length of a file that can be opened for reading. Throws IoError.
std::uint64_t readable_file_length(const std::filesystem::path& path);

// An open file read for a request body; the length was fixed when the body
// was made and must still hold.
class FileSource {
public:
    FileSource(const std::filesystem::path& path, std::uint64_t length) : path_(path), length_(length) {}
    // A file opened by the caller, read instead of opening `path`.
    FileSource(std::shared_ptr<const base::sys::File> opened, std::uint64_t length)
        : length_(length), opened_(std::move(opened)) {}
    bool open();
    // Reads at `offset`; -1 when the file cannot be read or has changed.
    std::int64_t read(std::uint64_t offset, char* buf, std::size_t n);

private:
    const base::sys::File& file() const { return opened_ ? *opened_ : file_; }
    std::filesystem::path path_;
    std::uint64_t length_;
    base::sys::File file_;
    std::shared_ptr<const base::sys::File> opened_;
};

// A request body as a sequence of in-memory pieces and file ranges, read
// piece by piece as it is sent; rewound when a redirect sends the body again.
class BodySource {
public:
    // What read() answers once a file could not be read or has changed.
    static constexpr std::size_t read_failed = static_cast<std::size_t>(-1);

    void add_text(std::string s);
    void add_file(const std::filesystem::path& path, std::uint64_t length);
    void add_file(std::shared_ptr<const base::sys::File> opened, std::uint64_t length);
    // The parts of a form, their heads and the closing boundary.
    void add_form(const MultipartForm& form);
    std::uint64_t total() const { return total_; }
    bool failed() const { return failed_; }

    // Opens every file up front so a missing file fails before anything is sent.
    bool prepare();
    // Up to `n` bytes from where the last read ended; read_failed on a fault.
    std::size_t read(char* buf, std::size_t n);
    bool rewind();

private:
    struct Piece {
        std::string text;
        FileSource* file;
        std::uint64_t length;
    };
    std::vector<Piece> pieces_;
    std::vector<std::unique_ptr<FileSource>> files_;
    std::vector<FileSource*> empty_files_;
    std::uint64_t total_ = 0;
    std::size_t index_ = 0;
    std::uint64_t offset_ = 0;
    bool failed_ = false;
};

}  // namespace korvo::net
