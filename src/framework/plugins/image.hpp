#pragma once
#include <memory>
#include <string>

#include "framework/backend.hpp"
#include "framework/plugin.hpp"
#include "framework/resources.hpp"

namespace korvo::fw {

// An image a page made, held by resource id; menus and tray icons take it.
struct ImageResource final : Resource {
    explicit ImageResource(OwnedImage i) : image(std::move(i)) {}
    OwnedImage image;
};

// The image commands ("plugin:image|…"): images from RGBA pixels, from PNG or
// ICO bytes, or from a PNG or ICO file inside the "fs" scope, decoded by the
// window system. Commands and arguments are listed in docs/page-api.md.
class ImagePlugin : public Plugin {
public:
    std::string name() const override { return "image"; }
    bool invoke(const std::string& command, InvokeCall& call) override;

    // The largest image file read, and the most pixels an image may have.
    static constexpr std::uint64_t file_limit = 16u << 20;
    static constexpr std::uint64_t pixel_limit = 16u << 20;
};

// The image an argument names: the rid of an image of the calling window, or
// PNG/ICO bytes in base64. Throws with the reason.
OwnedImage image_arg(const InvokeCall& call, const json& value);

}  // namespace korvo::fw
