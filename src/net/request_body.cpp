#include "net/request_body.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/http.hpp"

namespace korvo::net {

std::uint64_t readable_file_length(const std::filesystem::path& path) {
    return base::sys::File::open_read(path).size();
}

FileBody file_body(const std::filesystem::path& path, std::optional<std::string> content_type) {
    return FileBody{path, readable_file_length(path), std::move(content_type)};
}

FileBody open_file_body(const std::filesystem::path& path, std::uint64_t length,
                        std::optional<std::string> content_type) {
    auto opened = std::make_shared<base::sys::File>(base::sys::File::open_read(path));
    return FileBody{path, length, std::move(content_type), std::move(opened)};
}

bool FileSource::open() {
    if (file_.is_open()) return true;
    // A file the caller opened is measured once, as its last byte is read
    // (below), not before.
    if (opened_) return true;
    try {
        file_ = base::sys::File::open_read(path_);
        return file_.size() == length_;
    } catch (const base::sys::OsError&) {
        return false;
    }
}

std::int64_t FileSource::read(std::uint64_t offset, char* buf, std::size_t n) {
    if (!open()) return -1;
    const base::sys::File& f = file();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - offset));
    // The file's last piece, when the buffer has a byte to spare after it,
    // is read asking for that byte too: a file read short ends there, so a
    // byte that comes says the file has grown, and none that it has not.
    const bool spare = n > length_ - offset;
    const std::size_t ask = spare ? want + 1 : want;
    std::size_t got = 0;
    try {
        while (got < want) {
            std::size_t r = f.read_at(offset + got, buf + got, ask - got);
            if (r == 0) return -1;  // shorter than when the upload began
            got += r;
        }
        if (got > want) return -1;  // longer than when the upload began
        if (!spare && offset + got == length_ && f.size() != length_) return -1;
    } catch (const base::sys::OsError&) {
        return -1;
    }
    return static_cast<std::int64_t>(got);
}

void BodySource::add_text(std::string s) {
    if (s.empty()) return;
    total_ += s.size();
    pieces_.push_back(Piece{std::move(s), nullptr, 0});
}

void BodySource::add_file(const std::filesystem::path& path, std::uint64_t length) {
    if (length == 0) {
        // Still make sure it exists and is empty when sent.
        files_.push_back(std::make_unique<FileSource>(path, 0));
        empty_files_.push_back(files_.back().get());
        return;
    }
    files_.push_back(std::make_unique<FileSource>(path, length));
    total_ += length;
    pieces_.push_back(Piece{{}, files_.back().get(), length});
}

void BodySource::add_file(std::shared_ptr<const base::sys::File> opened, std::uint64_t length) {
    files_.push_back(std::make_unique<FileSource>(std::move(opened), length));
    if (length == 0) {
        empty_files_.push_back(files_.back().get());
        return;
    }
    total_ += length;
    pieces_.push_back(Piece{{}, files_.back().get(), length});
}

void BodySource::add_form(const MultipartForm& form) {
    for (const auto& p : form.parts) {
        add_text(multipart_part_head(form, p));
        if (p.file)
            add_file(*p.file, p.file_length);
        else
            add_text(p.text);
        add_text("\r\n");
    }
    add_text(multipart_tail(form));
}

bool BodySource::prepare() {
    for (auto& f : files_)
        if (!f->open()) return failed_ = true, false;
    return true;
}

std::size_t BodySource::read(char* buf, std::size_t n) {
    std::size_t out = 0;
    while (out < n && index_ < pieces_.size()) {
        Piece& p = pieces_[index_];
        std::uint64_t len = p.file ? p.length : p.text.size();
        if (offset_ == len) {
            ++index_;
            offset_ = 0;
            continue;
        }
        std::size_t room = n - out;
        if (p.file) {
            std::int64_t r = p.file->read(offset_, buf + out, room);
            if (r < 0) {
                failed_ = true;
                return read_failed;
            }
            out += static_cast<std::size_t>(r);
            offset_ += static_cast<std::uint64_t>(r);
        } else {
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(room, len - offset_));
            std::memcpy(buf + out, p.text.data() + offset_, k);
            out += k;
            offset_ += k;
        }
    }
    return out;
}

bool BodySource::rewind() {
    index_ = 0;
    offset_ = 0;
    return true;
}

}  // namespace korvo::net
