// The panel, the dashboard and the module windows.
#include <cstdio>
#include <fstream>

#include "config/service.hpp"
#include "config/store_files.hpp"
#include "config/window_icon.hpp"
#include "base/file_writer.hpp"
#include "net/url.hpp"
#include "tray/module_windows.hpp"

namespace korvo::tray {

std::string stored_token(fw::App& app) { return config::saved_token(app).value_or(""); }

// The module name goes in as it is: the window-label rule has already kept
// it to letters, digits, '-', '/', ':' and '_'. The token is encoded so that
// it stays the value of "token".
std::string module_page_url(const std::string& base_url, const std::string& module, const std::string& token) {
    return base_url + "/" + module + "?standalone=true&token=" + net::percent_encode(token);
}

std::string dashboard_url(const std::string& base_url, const std::string& token) {
    return base_url + "/tablero?standalone=true&token=" + net::percent_encode(token);
}

void show_panel(fw::App& app) {
    auto main = app.get_window("main");
    if (!main) return;
    main->navigate(config::service_base_url(app) + "/inicio");
    main->show();
    main->set_focus();
    main->unminimize();
}

void show_dashboard(fw::App& app) {
    auto main = app.get_window("main");
    if (!main) return;
    main->navigate(dashboard_url(config::service_base_url(app), stored_token(app)));
    main->show();
    main->set_focus();
}

namespace {

// On the main thread, where windows are made one after another: the window
// of a module name that is open is shown; a new one is made only while
// fewer than the bound are open.
void open_module_here(const fw::AppHandle& app, const std::string& module, const std::string& label, double width,
                      double height) {
    std::string window_label = "korvo_" + module;
    if (auto w = app->get_window(window_label)) {
        w->show();
        w->set_focus();
        w->unminimize();
        return;
    }
    std::size_t open = 0;
    for (const auto& w : app->windows()) open += w->label().rfind("korvo_", 0) == 0;
    if (open >= max_module_windows) return;
    fw::WindowSpec spec;
    spec.label = window_label;
    spec.url = module_page_url(config::service_base_url(*app), module, stored_token(*app));
    spec.title = "Korvo - " + label;
    spec.width = width;
    spec.height = height;
    spec.min_width = 600;
    spec.min_height = 400;
    spec.resizable = true;
    spec.decorations = true;
    spec.center = true;
    try {
        app->create_window(spec);
    } catch (...) {
        // A refused label or one already taken: nothing opens, the next try
        // starts over.
    }
}

}  // namespace

void open_module_window(const fw::AppHandle& app, const std::string& module, const std::string& label, double width,
                        double height) {
    app->run_on_main([&] { open_module_here(app, module, label, width, height); });
}

void post_module_window(const fw::AppHandle& app, const std::string& module, const std::string& label, double width,
                        double height) {
    std::weak_ptr<fw::App> weak = app;
    try {
        app->post([weak, module, label, width, height] {
            if (auto a = weak.lock()) open_module_here(a, module, label, width, height);
        });
    } catch (...) {
        // The event loop has ended: nothing opens.
    }
}

namespace {

// Why no shortcut was made, on standard output.
void no_shortcut(const std::string& label, const std::string& why) {
    std::printf("NO SHORTCUT \"%s\": %s\n", label.c_str(), why.c_str());
    std::fflush(stdout);
}

// The product's icon in the user's icon folder, written when it is not
// there as it should be; empty when there is no such folder or it cannot be
// written (the launcher then goes without).
std::filesystem::path installed_icon(fw::App& app) {
    std::filesystem::path dir = app.platform().user_icon_dir();
    if (dir.empty()) return {};
    auto file = dir / "hicolor" / "32x32" / "apps" / (app.context().configuration.identifier + ".png");
    const std::string_view png(window_icon_png, window_icon_png_len);
    try {
        std::error_code ec;
        if (std::filesystem::file_size(file, ec) == png.size() && !ec) {
            std::ifstream in(file, std::ios::binary);
            std::string have(png.size(), '\0');
            if (in.read(have.data(), std::streamsize(have.size())) && have == png) return file;
        }
        std::filesystem::create_directories(file.parent_path());
        base::AtomicFileWriter out(file, 0644);
        out.write(png.data(), png.size());
        out.commit();
        return file;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

void create_desktop_shortcut(fw::App& app, const std::string& module, const std::string& label) {
    auto& platform = app.platform();
    // The folder as it was at start: a page may rewrite the user's folder
    // list meanwhile, and a launcher must not land where it would run by
    // itself.
    std::filesystem::path desktop = app.folder(platform::Folder::Desktop).value_or(std::filesystem::path());
    std::filesystem::path program = platform.exe_path();
    // Without either there is nowhere sound to put it, or nothing to start.
    if (desktop.empty()) return no_shortcut(label, "the desktop folder is unknown");
    if (program.empty()) return no_shortcut(label, "the program file is unknown");
    // A desktop folder that is not there yet is made, as the desktop's own
    // folder tool would.
    if (!app.made_folder(platform::Folder::Desktop))
        return no_shortcut(label, "the desktop folder " + desktop.string() + " does not exist");
    std::error_code ec;
    auto file = desktop / platform.shortcut_file_name(label);
    auto st = std::filesystem::status(file, ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) return;  // whatever is there stays
    try {
        platform.create_shortcut({file, program, module, label, installed_icon(app)});
    } catch (const std::exception& e) {
        no_shortcut(label, e.what());
    }
}

}  // namespace korvo::tray
