#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvo::net {

// A multipart/form-data body. File parts are streamed from disk.
struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;      // a file part when set
    std::optional<std::string> content_type;  // none for a text part
    std::string text;                          // a text part's value
    std::optional<std::filesystem::path> file;  // a file part's source
    std::uint64_t file_length = 0;              // taken when the part was made
};

struct MultipartForm {
    std::string boundary;  // four random 64-bit numbers as hex, joined by "-"
    std::vector<MultipartPart> parts;
};

// A new empty form with a fresh random boundary.
MultipartForm multipart_form();
// Appends a text part (no Content-Type).
void multipart_add_text(MultipartForm& form, std::string name, std::string value);
// Appends a file part streamed from `path`; its length is taken now. Throws
// IoError when the file cannot be opened for reading or is a folder.
void multipart_add_file(MultipartForm& form, std::string name, const std::filesystem::path& path,
                        std::string filename, std::string content_type);
// "multipart/form-data; boundary=…"
std::string multipart_content_type(const MultipartForm& form);
// The exact number of bytes the form is sent as.
std::uint64_t multipart_length(const MultipartForm& form);
// The form's bytes with every file read in (small forms and tests only).
std::string multipart_bytes(const MultipartForm& form);
// A name as it stands in a part's quoted parameter: a backslash is preceded
// by a backslash; carriage return, line feed and double quote are written
// "%0D", "%0A" and "%22" (the practice of RFC 7578, section 4.2).
std::string multipart_quote(const std::string& value);

// The text before a part's value (its boundary line and headers) and the
// closing boundary after the last part.
std::string multipart_part_head(const MultipartForm& form, const MultipartPart& part);
std::string multipart_tail(const MultipartForm& form);

}  // namespace korvo::net
