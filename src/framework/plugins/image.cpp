/*
 * Makes images for pages and keeps them as ImageResource entries of the calling window and page.
 * An image comes from raw RGBA, from PNG or ICO bytes, or from a file read through the fs scope,
 * and every decode goes through decode, which checks the signature and the pixel count. image_arg
 * lets other commands take an image either by resource id or as base64 bytes.
 */
#include "framework/plugins/image.hpp"

#include <algorithm>

#include "framework/app.hpp"
#include "framework/plugins/fs.hpp"
#include "base/base64.hpp"

namespace korvo::fw {

namespace {

// Only PNG and ICO reach the decoder: the window system could read many more
// formats, and a page has no need of them.
bool png_or_ico(std::string_view b) {
    // A shorter input fails both tests, since substr then yields fewer bytes than the signature.
    return b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) || b.substr(0, 4) == std::string_view("\0\0\1\0", 4);
}

OwnedImage decode(App& app, std::string_view bytes) {
    if (!png_or_ico(bytes)) throw std::runtime_error("the image is neither PNG nor ICO");
    // The pixel limit is passed to the backend and checked again on the result, in 64-bit
    // arithmetic so that a large width times height cannot wrap.
    OwnedImage img = app.backend().decode_image(bytes, ImagePlugin::pixel_limit);
    if (std::uint64_t(img.width) * img.height > ImagePlugin::pixel_limit)
        throw std::runtime_error("the image is larger than 16 million pixels");
    return img;
}

std::string base64_arg(const InvokeCall& call, const char* key) {
    auto bytes = base::base64_decode(arg_text(call, key));
    if (!bytes) throw ArgError(std::string("`") + key + "` is not base64");
    return *bytes;
}

std::uint32_t dimension(const InvokeCall& call, const char* key) {
    auto v = arg_unsigned(call, key);
    // Example: 0 or 70000 is refused; 65535 × 65535 still fits the 64-bit product checked later.
    if (v == 0 || v > 65535) throw ArgError(std::string("`") + key + "` must lie between 1 and 65535");
    return static_cast<std::uint32_t>(v);
}

}  // namespace

OwnedImage image_arg(const InvokeCall& call, const json& value) {
    // An unsigned number names an existing image resource of the window; a text is base64 bytes,
    // decoded into an image that is not stored as a resource.
    if (value.is_number_unsigned())
        return call.app->resources().get_as<ImageResource>(value.get<std::uint64_t>(), call.window_label)->image;
    if (value.is_string()) {
        auto bytes = base::base64_decode(value.get<std::string>());
        if (!bytes) throw ArgError("the image is neither a resource id nor base64 bytes");
        return decode(*call.app, *bytes);
    }
    throw ArgError("the image is neither a resource id nor base64 bytes");
}

namespace {

// Answers a new image's resource id.
void add_image(App& app, const InvokeCall& call, OwnedImage img) {
    call.resolve(json(app.resources().add(std::make_shared<ImageResource>(std::move(img)), call.window_label, call.page_id)));
}

// Decoding and reading image files take their time: every command runs as a
// task. The ones that make an image first ask whether the page that called is
// still there, and nothing is decoded for one that went meanwhile.
const CommandHandlers<App> image_commands = {
    {"new", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         app.resources().check_document(call.window_label, call.page_id);
         OwnedImage img;
         img.width = dimension(call, "width");
         img.height = dimension(call, "height");
         std::string rgba = base64_arg(call, "rgba");
         if (std::uint64_t(img.width) * img.height > ImagePlugin::pixel_limit)
             throw std::runtime_error("the image is larger than 16 million pixels");
         // Example: a 2 × 3 image needs exactly 24 bytes; the pixel limit is checked first, so an
         // oversized size is refused before its length is looked at.
         if (rgba.size() != std::uint64_t(img.width) * img.height * 4)
             throw ArgError("`rgba` must hold width × height × 4 bytes");
         img.rgba.assign(rgba.begin(), rgba.end());
         add_image(app, call, std::move(img));
     }},
    {"from_bytes", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         app.resources().check_document(call.window_label, call.page_id);
         add_image(app, call, decode(app, base64_arg(call, "bytes")));
     }},
    {"from_path", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         app.resources().check_document(call.window_label, call.page_id);
         // The file is read whole only up to ImagePlugin::file_limit, checked before and during
         // the read, and then passes the same signature and pixel checks as bytes do.
         add_image(app, call,
                   decode(app, read_scoped_file(fs_call_path(call), ImagePlugin::file_limit, "the image file is larger than 16 MiB")));
     }},
    {"rgba", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         auto img = app.resources().get_as<ImageResource>(arg_unsigned(call, "rid"), call.window_label);
         // The pixels go out as base64 of the raw RGBA bytes, four per pixel, in the order they
         // are stored.
         call.resolve(json(base::base64_encode(
             std::string_view(reinterpret_cast<const char*>(img->image.rgba.data()), img->image.rgba.size()))));
     }},
    {"size", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         auto img = app.resources().get_as<ImageResource>(arg_unsigned(call, "rid"), call.window_label);
         ordered_json size;
         size["width"] = img->image.width;
         size["height"] = img->image.height;
         call.resolve(size);
     }},
};

}  // namespace

bool ImagePlugin::invoke(const std::string& command, InvokeCall& call) {
    return image_commands.run(command, *call.app, call);
}

}  // namespace korvo::fw
