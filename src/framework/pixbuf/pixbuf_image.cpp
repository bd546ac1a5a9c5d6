/*
 * Decodes a PNG or ICO from memory into tightly packed 8-bit RGBA. The format is picked from the
 * leading bytes and the pixel limit is checked twice: once from the PNG header before decoding,
 * and once from the loader's size-prepared signal. Every exit path releases the GError, the loader
 * and the pixbuf it created before it returns or throws.
 */
#include "framework/pixbuf/pixbuf_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace korvo::fw::pixbuf {

namespace {

const std::string_view png_signature("\x89PNG\r\n\x1a\n", 8);
const std::string_view ico_signature("\0\0\1\0", 4);

// Reads four bytes from `at` as a big-endian number; the bytes 00 00 01 00 give 256. The caller
// must make sure at + 4 is within b.
std::uint32_t big_endian32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// The text names 16 million whatever max_pixels the caller passes.
std::runtime_error too_large() { return std::runtime_error("the image is larger than 16 million pixels"); }

struct SizeCheck {
    std::uint64_t max_pixels;
    bool exceeded = false;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* check = static_cast<SizeCheck*>(data);
    // Widening to 64 bits before multiplying keeps large sizes from overflowing; 70000 × 70000 is
    // 4,900,000,000 and is compared exactly.
    if (std::uint64_t(width) * std::uint64_t(height) > check->max_pixels) {
        check->exceeded = true;
        // Keeps the loader from allocating the full picture; the call fails anyway.
        gdk_pixbuf_loader_set_size(loader, 1, 1);
    }
}

}  // namespace

OwnedImage decode(std::string_view bytes, std::uint64_t max_pixels) {
    const char* type = nullptr;
    if (bytes.substr(0, png_signature.size()) == png_signature) type = "png";
    else if (bytes.substr(0, ico_signature.size()) == ico_signature) type = "ico";
    if (!type) throw std::runtime_error("the image is neither PNG nor ICO");
    // A PNG names its size in its first chunk: a huge one is refused before
    // the decoder reserves memory for it.
    if (type == std::string_view("png") && bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR" &&
        std::uint64_t(big_endian32(bytes, 16)) * big_endian32(bytes, 20) > max_pixels)
        throw too_large();

    GError* err = nullptr;
    // Takes the decoder's message when there is one, frees the error and resets it to null, so no
    // later path frees it a second time.
    auto failure = [&](const char* fallback) {
        std::string text = err && err->message ? err->message : fallback;
        if (err) g_error_free(err);
        err = nullptr;
        return std::runtime_error("the image cannot be read: " + text);
    };
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &err);
    if (!loader) throw failure("no decoder for the format");
    SizeCheck check{max_pixels};
    // check lives on this stack frame, and the loader is always released before decode returns.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);

    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err);
    if (!ok) {
        // A failed write keeps its error in err; the close only releases the loader's state, so
        // its own error is discarded.
        gdk_pixbuf_loader_close(loader, nullptr);
    } else {
        ok = gdk_pixbuf_loader_close(loader, &err);
    }
    // Checked before ok, so an image that is too large is reported as too large even though the
    // shrunken decode also failed.
    if (check.exceeded) {
        if (err) g_error_free(err);
        g_object_unref(loader);
        throw too_large();
    }
    if (!ok) {
        g_object_unref(loader);
        throw failure("damaged data");
    }
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);  // owned by the loader
    // gdk_pixbuf_add_alpha returns a new pixbuf that always has an alpha channel, so it outlives
    // the loader's unref.
    GdkPixbuf* pb = decoded ? gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0) : nullptr;
    g_object_unref(loader);
    if (!pb) throw std::runtime_error("the image cannot be read: no picture in it");
    // The copy below assumes 4 bytes per pixel of 8 bits each; any other layout is refused.
    if (gdk_pixbuf_get_bits_per_sample(pb) != 8 || gdk_pixbuf_get_n_channels(pb) != 4) {
        g_object_unref(pb);
        throw std::runtime_error("the image cannot be read: unexpected pixel layout");
    }

    OwnedImage out;
    out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb));
    out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb));
    // Rows may be padded: with width 3 the data is 12 bytes per row but the stride may be 16.
    // Copying row by row drops that padding.
    const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pb));
    const std::size_t row = std::size_t(out.width) * 4;
    const guchar* pixels = gdk_pixbuf_read_pixels(pb);
    out.rgba.resize(row * out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) std::memcpy(out.rgba.data() + y * row, pixels + y * stride, row);
    g_object_unref(pb);
    return out;
}

}  // namespace korvo::fw::pixbuf
