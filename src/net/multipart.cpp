/*
 * Builds multipart/form-data bodies: a form gets a random boundary, and parts are appended as text
 * or as files whose length is taken when they are added. Each part is sent as its head, its value
 * and a CRLF, then the closing boundary follows. multipart_length adds up exactly these pieces,
 * and BodySource::add_form emits them in the same order, so the announced length and the streamed
 * bytes must change together.
 */
#include "net/multipart.hpp"

#include <cstdio>
#include <random>
#include <utility>

#include "net/http.hpp"
#include "net/request_body.hpp"

namespace korvo::net {

std::string multipart_part_head(const MultipartForm& form, const MultipartPart& p) {
    std::string h = "--" + form.boundary + "\r\nContent-Disposition: form-data; name=\"" + multipart_quote(p.name) + "\"";
    if (p.filename) h += "; filename=\"" + multipart_quote(*p.filename) + "\"";
    h += "\r\n";
    if (p.content_type) h += "Content-Type: " + *p.content_type + "\r\n";
    h += "\r\n";
    return h;
}

std::string multipart_tail(const MultipartForm& form) { return "--" + form.boundary + "--\r\n"; }

MultipartForm multipart_form() {
    MultipartForm form;
    std::random_device rd;
    char buf[80];
    std::uint64_t v[4];
    // Each 64-bit number joins two random_device draws, one shifted into the upper half.
    for (auto& x : v) x = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    // Four 16-digit groups and three dashes make 67 characters plus the terminator, which fits the
    // 80-byte buffer.
    std::snprintf(buf, sizeof buf, "%016llx-%016llx-%016llx-%016llx", static_cast<unsigned long long>(v[0]),
                  static_cast<unsigned long long>(v[1]), static_cast<unsigned long long>(v[2]),
                  static_cast<unsigned long long>(v[3]));
    form.boundary = buf;
    return form;
}

void multipart_add_text(MultipartForm& form, std::string name, std::string value) {
    MultipartPart p;
    p.name = std::move(name);
    p.text = std::move(value);
    form.parts.push_back(std::move(p));
}

void multipart_add_file(MultipartForm& form, std::string name, const std::filesystem::path& path, std::string filename,
                        std::string content_type) {
    MultipartPart p;
    p.name = std::move(name);
    p.filename = std::move(filename);
    p.content_type = std::move(content_type);
    // The length is fixed here, and a FileSource read fails later if the file no longer has this
    // size.
    p.file_length = readable_file_length(path);
    p.file = path;
    form.parts.push_back(std::move(p));
}

std::string multipart_content_type(const MultipartForm& form) {
    return "multipart/form-data; boundary=" + form.boundary;
}

std::uint64_t multipart_length(const MultipartForm& form) {
    std::uint64_t n = 0;
    // The 2 counts the CRLF after each value, so a text part with value "xy" adds its head's size
    // plus 2 plus 2.
    for (const auto& p : form.parts) n += multipart_part_head(form, p).size() + (p.file ? p.file_length : p.text.size()) + 2;
    return n + multipart_tail(form).size();
}

std::string multipart_bytes(const MultipartForm& form) {
    BodySource src;
    src.add_form(form);
    // prepare opens each file and, for one opened by path, checks that its size still matches the
    // recorded length.
    if (!src.prepare()) throw HttpError(HttpError::Kind::Body, "request or response body error");
    std::string out(static_cast<std::size_t>(src.total()), '\0');
    std::size_t got = src.read(out.data(), out.size());
    // One read covers the whole body, so a file that shrank or grew makes it fail or come up
    // short.
    if (src.failed() || got != out.size()) throw HttpError(HttpError::Kind::Body, "request or response body error");
    return out;
}

std::string multipart_quote(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // A line break or quote would end the parameter or the header line
        // whatever precedes it, so these are written percent-encoded.
        if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else if (c == '"') {
            out += "%22";
        } else {
            if (c == '\\') out.push_back('\\');
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace korvo::net
