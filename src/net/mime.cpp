/*
 * Maps a file name's extension to a media type by binary search in a fixed table kept in extension
 * order, which a compile-time check enforces. mime_from_path takes the text after the file name's
 * last dot and lowers its ASCII letters before searching. Any missing, non-ASCII or unlisted
 * extension gets the fallback type, so every path gets some type and nothing is thrown.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "net/http.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"

namespace korvo::net {

namespace {

// One table row: the extension in lower-case ASCII without its dot, and its media type. Both views
// point at string literals, so the table holds valid text for the whole program.
struct MimeEntry {
    std::string_view ext;
    std::string_view type;
};

// Sorted by extension for the binary search below.
constexpr std::array<MimeEntry, 96> kTable{{
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"apk", "application/vnd.android.package-archive"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cpp", "text/x-c"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"doc", "application/msword"},
    {"docm", "application/vnd.ms-word.document.macroenabled.12"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dot", "application/msword"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"log", "text/plain"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msg", "application/vnd.ms-outlook"},
    {"msi", "application/x-msdownload"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"zip", "application/zip"},
}};

// Each neighbouring pair must be strictly ordered, so a duplicate extension fails the check just
// as a misplaced one does. The lower_bound search in mime_from_path depends on this order.
constexpr bool sorted() {
    for (std::size_t i = 1; i < kTable.size(); ++i)
        if (!(kTable[i - 1].ext < kTable[i].ext)) return false;
    return true;
}
static_assert(sorted(), "the MIME table must be sorted by extension");

}  // namespace

std::string mime_from_path(const std::filesystem::path& path) {
    static const std::string fallback = "application/octet-stream";
    // Never throws: a name with no form in the local code page (Windows) is read as UTF-8.
    std::string name = base::sys::utf8_text(path.filename());
    // Only the last dot counts, so "archive.tar.gz" yields "gz" and "application/gzip", never the
    // type of "tar". Directory names never take part, because only filename() is read.
    auto dot = name.rfind('.');
    // No dot, a leading dot only, or a trailing dot: no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return fallback;
    std::string ext = name.substr(dot + 1);
    // Every table key is plain ASCII, so a byte from 0x80 up can match nothing and ends the search
    // early. Other bytes are lowered so that "Photo.JPG" finds "jpg" and gives "image/jpeg".
    for (auto& c : ext) {
        if (static_cast<unsigned char>(c) >= 0x80) return fallback;
        c = base::ascii_lower(c);
    }
    // This finds the first row whose extension is not less than ext. The comparison views ext as a
    // string_view, so the key is not copied at each step.
    auto it = std::lower_bound(kTable.begin(), kTable.end(), ext,
                               [](const MimeEntry& e, const std::string& x) { return e.ext < std::string_view(x); });
    // A hit needs an exact match. For "jp", the search lands on "jpe", which differs, so the
    // fallback is returned.
    if (it == kTable.end() || it->ext != ext) return fallback;
    return std::string(it->type);
}

}  // namespace korvo::net
