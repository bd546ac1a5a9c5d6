/*
 * Serves the dialog plug-in's message, open and save commands, plus blocking helpers that ask for
 * a folder or show a message. Command handlers read and check their arguments into a spec on the
 * calling thread, then hand a closure to show_in_turn. show_in_turn lets each window show one
 * dialog at a time, with a bounded queue behind it. show_now runs each posted dialog on the main
 * loop, rejects the call if showing throws, then posts the window's next waiting dialog or forgets
 * the window. The blocking helpers run their backend call on the main thread through run_on_main
 * and wait for its result.
 */
#include "framework/plugins/dialog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>

#include "framework/app.hpp"
#include "base/sys.hpp"
#include "net/json.hpp"

namespace korvo::fw {

// Maps a button set to the answer a dismissed dialog gives: "okCancel" and "yesNoCancel" give
// "cancel", "yesNo" gives "no", and every other set gives "ok".
std::string dismissed_answer(const std::string& buttons) {
    if (buttons == "okCancel" || buttons == "yesNoCancel") return "cancel";
    if (buttons == "yesNo") return "no";
    return "ok";
}

FolderChoice DialogPlugin::pick_folder_blocking(const std::string& title) {
    return app()->run_on_main([this, title] { return app()->backend().pick_folder(title); });
}

std::optional<std::string> DialogPlugin::pick_local_folder_blocking(const std::string& title) {
    // Asks again after each refused choice, so it returns only a storable local path, or nullopt
    // when the user cancels.
    for (;;) {
        FolderChoice choice = pick_folder_blocking(title);
        if (choice.kind == FolderChoice::Kind::Cancelled) return std::nullopt;
        // A path that is not UTF-8 would be stored with replacement
        // characters and name another folder when read back.
        bool storable = choice.kind == FolderChoice::Kind::Local && !choice.path.empty();
        if (storable) {
            // With its default error handler, json::dump throws on invalid UTF-8, and that makes
            // the path unstorable.
            try {
                (void)json(choice.path).dump();
            } catch (const json::exception&) {
                storable = false;
            }
        }
        if (storable) return choice.path;
        message_blocking("Korvo",
                         "Esa carpeta no se puede sincronizar. Elige una carpeta de este equipo cuyo nombre use solo "
                         "caracteres válidos.");
    }
}

void DialogPlugin::message_blocking(const std::string& title, const std::string& message) {
    app()->run_on_main([this, title, message] { app()->backend().message_box(title, message); });
}

namespace {

std::string one_of(const InvokeCall& call, const std::string& key, const std::string& fallback,
                   const std::vector<std::string>& allowed) {
    // A missing key takes the fallback, and that fallback must still be in the allowed list. For
    // example, kind "debug" is refused with the allowed values named in the error.
    std::string v = arg_optional_text(call, key).value_or(fallback);
    if (std::find(allowed.begin(), allowed.end(), v) == allowed.end())
        throw ArgError(fmt::format("invalid args `{}` for command `{}`: unknown value `{}`, expected one of {}", key,
                                   call.name, shown(v), fmt::join(allowed, ", ")));
    return v;
}

std::vector<FileFilter> filters_arg(const InvokeCall& call) {
    json v = arg_value(call, "filters");
    std::vector<FileFilter> out;
    // A null filters value means no filters at all.
    if (v.is_null()) return out;
    auto bad = [&](const std::string& why) {
        return ArgError(fmt::format("invalid args `filters` for command `{}`: {}", call.name, why));
    };
    if (!v.is_array()) throw bad("expected a list of {name, extensions}");
    for (const auto& f : v) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
            !f["extensions"].is_array())
            throw bad("expected a list of {name, extensions}");
        FileFilter filter{f["name"].get<std::string>(), {}};
        for (const auto& e : f["extensions"]) {
            if (!e.is_string()) throw bad("an extension must be a text");
            std::string ext = e.get<std::string>();
            // One leading dot is dropped, so ".png" becomes "png". A bare "." becomes empty and is
            // refused.
            if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
            // Refused: empty text, any slash, or a pattern character in anything other than a lone
            // "*". So "*" is kept, while "p*g" and "a/b" are refused.
            if (ext.empty() || ext.find_first_of("/\\") != std::string::npos ||
                (ext != "*" && ext.find_first_of("*?[]") != std::string::npos))
                throw bad(fmt::format("invalid extension `{}`", shown(e.get<std::string>())));
            filter.extensions.push_back(ext);
        }
        out.push_back(std::move(filter));
    }
    return out;
}

std::string default_path_arg(const InvokeCall& call) {
    auto p = arg_optional_text(call, "defaultPath");
    if (!p) return {};
    // Only absolute paths are taken; "docs/a.txt" is refused, and a missing defaultPath gives an
    // empty text.
    if (!base::sys::utf8_path(*p).is_absolute())
        throw ArgError(fmt::format("invalid args `defaultPath` for command `{}`: `{}` is not an absolute path", call.name, shown(*p)));
    return *p;
}

}  // namespace

void DialogPlugin::show_in_turn(const InvokeCall& call, std::function<void(const InvokeCall&)> show) {
    // Built before taking the lock, so only the move happens under it.
    Shown next{call, std::move(show)};
    {
        std::lock_guard lk(m_);
        auto& turn = turns_[call.window_label];
        if (turn.showing) {
            // At most one shown dialog plus max_waiting_dialogs_per_window queued per window; once
            // that is reached, the new call throws instead of waiting.
            if (turn.waiting.size() >= max_waiting_dialogs_per_window)
                throw std::runtime_error(fmt::format(
                    "this window has a dialog open and {} waiting, the most it may have; try again once they have been answered",
                    turn.waiting.size()));
            turn.waiting.push_back(std::move(next));
            return;
        }
        // Marked as showing under the lock, before the post, so a second call arriving meanwhile
        // joins the queue.
        turn.showing = true;
    }
    // Posted rather than shown here, so invoke returns at once and the call is answered from the
    // main loop.
    app()->post([this, next = std::move(next)]() mutable { show_now(std::move(next)); });
}

void DialogPlugin::show_now(Shown shown) {
    // On the main thread, which the dialog holds until it is answered: no
    // worker waits for it.
    try {
        // A throwing dialog rejects its own call, and the window's turn still moves on to the next
        // one.
        shown.show(shown.call);
    } catch (const std::exception& e) {
        shown.call.reject(e.what());
    } catch (...) {
        shown.call.reject("the dialog could not be shown");
    }
    std::string label = shown.call.window_label;
    shown = {};  // the answered call goes before the next is shown
    Shown next;
    {
        std::lock_guard lk(m_);
        auto turn = turns_.find(label);
        // A window with no entry has nothing waiting.
        if (turn == turns_.end()) return;
        // The entry is erased when the queue is empty, so the window's next call is shown at once.
        if (turn->second.waiting.empty()) {
            turns_.erase(turn);
            return;
        }
        next = std::move(turn->second.waiting.front());
        turn->second.waiting.pop_front();
    }
    // Posted rather than called directly, so a long queue does not nest show_now calls on the
    // stack.
    app()->post([this, next = std::move(next)]() mutable { show_now(std::move(next)); });
}

namespace {

void file_dialog(DialogPlugin& p, const InvokeCall& call, FileDialogSpec::Mode mode) {
    FileDialogSpec spec;
    spec.mode = mode;
    if (spec.mode == FileDialogSpec::Mode::Open) {
        // directory and multiple are read only for Open; a Save dialog keeps both false.
        spec.directory = arg_optional_bool(call, "directory").value_or(false);
        spec.multiple = arg_optional_bool(call, "multiple").value_or(false);
    }
    // Default titles: "Guardar" for Save, "Seleccionar carpeta" for a folder picker, and "Abrir"
    // otherwise.
    spec.title = arg_optional_text(call, "title")
                     .value_or(spec.mode == FileDialogSpec::Mode::Save ? "Guardar"
                               : spec.directory                        ? "Seleccionar carpeta"
                                                                       : "Abrir");
    // Arguments are all read before the dialog is queued, so a bad argument fails the call before
    // anything is shown.
    spec.filters = filters_arg(call);
    spec.default_path = default_path_arg(call);
    spec.parent = call.app->get_window(call.window_label);
    p.show_in_turn(call, [spec](const InvokeCall& c) {
        auto paths = c.app->backend().file_dialog(spec);
        // Chosen paths are passed to note_picked_paths before the answer, with a flag that is true
        // for Save.
        if (paths) c.app->note_picked_paths(*paths, spec.mode == FileDialogSpec::Mode::Save);
        // The answer is null when nothing was chosen, the list of paths when multiple is set, and
        // otherwise the first path.
        if (!paths) c.resolve(json());
        else if (spec.multiple) c.resolve(json(*paths));
        else c.resolve(json(paths->front()));
    });
}

const CommandHandlers<DialogPlugin> dialog_commands = {
    {"message",
     [](DialogPlugin& p, const InvokeCall& call) {
         MessageSpec spec;
         spec.message = arg_text(call, "message");
         // With no title given, the configured product name is used, or an empty text when there
         // is none.
         spec.title = arg_optional_text(call, "title").value_or(call.app->context().configuration.product_name.value_or(""));
         spec.kind = one_of(call, "kind", "info", {"info", "warning", "error"});
         spec.buttons = one_of(call, "buttons", "ok", {"ok", "okCancel", "yesNo", "yesNoCancel"});
         spec.parent = call.app->get_window(call.window_label);
         // The call resolves with whatever message_dialog returns.
         p.show_in_turn(call, [spec](const InvokeCall& c) { c.resolve(json(c.app->backend().message_dialog(spec))); });
     }},
    {"open", [](DialogPlugin& p, const InvokeCall& call) { file_dialog(p, call, FileDialogSpec::Mode::Open); }},
    {"save", [](DialogPlugin& p, const InvokeCall& call) { file_dialog(p, call, FileDialogSpec::Mode::Save); }},
};

}  // namespace

// Unknown commands return false without queueing anything.
bool DialogPlugin::invoke(const std::string& command, InvokeCall& call) {
    return dialog_commands.run(command, *this, call);
}

}  // namespace korvo::fw
