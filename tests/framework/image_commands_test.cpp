// The pages' images: made from pixels, from PNG and ICO bytes and from files
// inside the file scope, held by resource ids of the window that made them.
#include <gtest/gtest.h>

#include "framework/acl_app.hpp"
#include "base/base64.hpp"
#include "support/files.hpp"
#include "support/folders_platform.hpp"

namespace korvo::acl_test {
namespace {

namespace fs = std::filesystem;
using platform::Folder;


// The same 2×2 picture, rows from the top: red, green / blue, white at half
// opacity; as RGBA pixels, as a PNG and as an ICO (32-bit BMP entry).
const std::string pixels("\xff\x00\x00\xff\x00\xff\x00\xff\x00\x00\xff\xff\xff\xff\xff\x80", 16);
const std::string png_b64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAE0lEQVR4nGP4z8DwHwyBNAg0AABJSQl4KKDbdwAAAABJRU5ErkJggg==";
const std::string ico_b64 =
    "AAABAAEAAgIAAAEAIABAAAAAFgAAACgAAAACAAAABAAAAAEAIAAAAAAAGAAAAAAAAAAAAAAAAAAAAAAAAAD/AAD/////gAAA//8A/wD/AAAAAAAAAAA=";
// A PNG that claims to be 100000×100000 pixels.
const std::string huge_png_b64 =
    "iVBORw0KGgoAAAANSUhEUgABhqAAAYagCAYAAACoUgvIAAAAEUlEQVR4nGNgGAWjYBQMdwAAA+gAAbOm00YAAAAASUVORK5CYII=";

// Decodes one of the fixed base64 constants above.
std::string bytes(const std::string& b64) { return *base::base64_decode(b64); }

// Each test gets a fresh temporary tree. `home` holds a PNG and an ICO, and `outside` holds a PNG.
// The app is started with a folders platform whose Home folder is `home`, so the file cases
// measure paths against that folder.
class ImageCommands : public ::testing::Test {
protected:
    void SetUp() override {
        top = base::sys::make_temp_dir("korvo-image-");
        home = top / "home";
        outside = top / "outside";
        fs::create_directories(home);
        fs::create_directories(outside);
        test::write_file(home / "icon.png", bytes(png_b64));
        test::write_file(home / "icon.ico", bytes(ico_b64));
        test::write_file(outside / "secret.png", bytes(png_b64));
        // Windows makes links only with a right most users lack, and wine not at all.
        std::error_code no_link;
        // The error_code form does not throw, so the tests still run where links cannot be made.
        // `has_link` records whether the link exists.
        fs::create_symlink(outside / "secret.png", home / "link.png", no_link);
        has_link = !no_link;
        g = std::make_unique<RunningApp>(
            gate(std::make_shared<test::FoldersPlatform>(std::map<Folder, fs::path>{{Folder::Home, home}})));
    }
    // The app is destroyed before its temporary tree is removed. The error_code form keeps a
    // failed removal from throwing in teardown.
    void TearDown() override {
        g.reset();
        std::error_code ec;
        fs::remove_all(top, ec);
    }

    // The origin follows the window, as in the HTTP tests: `page` for "main", the correo page for
    // others.
    fw::headless::PageAnswer call(const std::string& cmd, const json& args, const std::string& window = "main") {
        return g->call(window, window == "main" ? page : service + "/correo", "plugin:image|" + cmd, args);
    }
    // The pixels and size behind a rid, which must be valid.
    std::pair<std::string, json> read(const json& rid) {
        // On failure, the EXPECT records it and `value_or("")` gives empty pixels, so the caller's
        // comparison fails instead of the test crashing.
        auto rgba = call("rgba", {{"rid", rid}});
        auto size = call("size", {{"rid", rid}});
        EXPECT_TRUE(rgba.ok && size.ok) << rgba.value << size.value;
        auto decoded = base::base64_decode(rgba.value.get<std::string>());
        return {decoded.value_or(""), size.value};
    }

    fs::path top, home, outside;
    bool has_link = false;  // home/link.png leads to the file outside
    std::unique_ptr<RunningApp> g;
};

// The Windows build has no image decoder for its tests' backend.
#ifndef _WIN32
TEST_F(ImageCommands, EveryWayInGivesThePicture) {
    const json two = {{"width", 2}, {"height", 2}};
    struct Way {
        std::string name, cmd;
        json args;
    };
    // All five ways are expected to give the same 2×2 picture. The relative path is resolved under
    // `home` because of its `baseDir`.
    std::vector<Way> ways = {
        {"pixels", "new", {{"rgba", base::base64_encode(pixels)}, {"width", 2}, {"height", 2}}},
        {"png bytes", "from_bytes", {{"bytes", png_b64}}},
        {"ico bytes", "from_bytes", {{"bytes", ico_b64}}},
        {"png file, absolute", "from_path", {{"path", (home / "icon.png").string()}}},
        {"ico file below home", "from_path", {{"path", "icon.ico"}, {"options", {{"baseDir", "home"}}}}},
    };
    for (const auto& w : ways) {
        auto made = call(w.cmd, w.args);
        ASSERT_TRUE(made.ok) << w.name << ": " << made.value;
        ASSERT_TRUE(made.value.is_number_unsigned()) << w.name;
        auto [rgba, size] = read(made.value);
        EXPECT_EQ(size, two) << w.name;
        // Comparing the base64 forms prints a mismatch as readable text rather than raw bytes.
        EXPECT_EQ(base::base64_encode(rgba), base::base64_encode(pixels)) << w.name;
    }
}

// Each case's error is checked only as a prefix. The damaged PNG's reason continues with the
// decoder's own text, and the empty prefix for the missing file accepts any message, so that case
// checks only the refusal.
TEST_F(ImageCommands, BadInputIsRefusedWithItsReason) {
    std::string damaged = bytes(png_b64);
    damaged[29] = static_cast<char>(damaged[29] ^ 0xff);  // the header's checksum
    const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
    struct Bad {
        std::string name, cmd;
        json args;
        std::string error;
    };
    // "short pixels" gives 12 bytes where 2 × 2 × 4 = 16 are needed. "too many pixels" keeps each
    // side within 1..65535 but gives 65535 × 65535 = 4294836225 pixels, so the pixel-count rule is
    // the one that answers.
    std::vector<Bad> cases = {
        {"gif", "from_bytes", {{"bytes", base::base64_encode(gif)}}, "the image is neither PNG nor ICO"},
        {"not base64", "from_bytes", {{"bytes", "***"}}, "`bytes` is not base64"},
        {"damaged png", "from_bytes", {{"bytes", base::base64_encode(damaged)}}, "the image cannot be read: "},
        {"huge png", "from_bytes", {{"bytes", huge_png_b64}}, "the image is larger than 16 million pixels"},
        {"short pixels", "new", {{"rgba", base::base64_encode(pixels.substr(4))}, {"width", 2}, {"height", 2}},
         "`rgba` must hold width × height × 4 bytes"},
        {"zero width", "new", {{"rgba", ""}, {"width", 0}, {"height", 2}}, "`width` must lie between 1 and 65535"},
        {"too many pixels", "new", {{"rgba", ""}, {"width", 65535}, {"height", 65535}},
         "the image is larger than 16 million pixels"},
        {"outside home", "from_path", {{"path", (outside / "secret.png").string()}},
         "forbidden path"},
        {"dot-dot out of home", "from_path", {{"path", "../outside/secret.png"}, {"options", {{"baseDir", "home"}}}},
         "forbidden path"},
        {"missing file", "from_path", {{"path", (home / "none.png").string()}}, ""},
        {"unknown rid", "size", {{"rid", 999999}}, "resource id 999999 is invalid"},
    };
    // The link lies inside `home` but leads outside. Its refusal shows the check goes by where the
    // link leads, not by where it sits.
    if (has_link) cases.push_back({"link out of home", "from_path", {{"path", (home / "link.png").string()}}, "forbidden path"});
    for (const auto& c : cases) {
        auto a = call(c.cmd, c.args);
        EXPECT_FALSE(a.ok) << c.name << ": " << a.value;
        ASSERT_TRUE(a.value.is_string()) << c.name;
        // `rfind(prefix, 0) == 0` holds only when the message starts with `prefix`.
        EXPECT_EQ(a.value.get<std::string>().rfind(c.error, 0), 0u) << c.name << ": " << a.value;
    }
}
#endif

// The correo window gets the same "invalid" answer for reading, sizing and closing another
// window's image as for an unknown rid. Its close does not release the image.
TEST_F(ImageCommands, AnImageBelongsToTheWindowThatMadeIt) {
    auto made = call("new", {{"rgba", base::base64_encode(pixels)}, {"width", 2}, {"height", 2}});
    ASSERT_TRUE(made.ok) << made.value;
    const std::string invalid = "resource id " + made.value.dump() + " is invalid";
    for (const char* cmd : {"rgba", "size"})
        EXPECT_EQ(call(cmd, {{"rid", made.value}}, "korvo_correo").value, json(invalid)) << cmd;
    EXPECT_EQ(g->call("korvo_correo", service + "/correo", "plugin:resources|close", {{"rid", made.value}}).value,
              json(invalid));
    // Its own window can still use it, then release it.
    EXPECT_TRUE(call("size", {{"rid", made.value}}).ok);
    EXPECT_TRUE(g->call("main", page, "plugin:resources|close", {{"rid", made.value}}).ok);
    // After its owner closes it, the rid is invalid for the owner too.
    EXPECT_EQ(call("size", {{"rid", made.value}}).value, json(invalid));
}

}  // namespace
}  // namespace korvo::acl_test
