/*
 * Runs modal GTK file-chooser and message dialogs described by FileDialogSpec and MessageSpec,
 * each blocking in gtk_dialog_run until answered. run_file_dialog builds the chooser, turns each
 * filter extension into a case-insensitive pattern, seeds the start folder or name from
 * default_path, and confirms a save over an existing path with its own Spanish question before
 * returning. run_message_dialog maps kind and button set onto a message dialog and turns the
 * clicked response back into a word. Each dialog is destroyed before its result is returned.
 */
#include "framework/gtk/gtk_dialogs.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <cctype>

namespace korvo::fw::gtk {

namespace {

// "*.pdf" matched whatever the letter case.
std::string any_case_pattern(const std::string& ext) {
    // For example "pdf" becomes "*.[pP][dD][fF]", while non-letters are copied as they are, so
    // "mp3" becomes "*.[mM][pP]3".
    std::string out = "*.";
    // Iterating as unsigned char keeps every byte in the range isalpha, tolower and toupper
    // accept.
    for (unsigned char c : ext) {
        if (std::isalpha(c)) {
            out += '[';
            out += char(std::tolower(c));
            out += char(std::toupper(c));
            out += ']';
        } else {
            out += char(c);
        }
    }
    return out;
}

// Asks, over the save dialog, whether the file there may be replaced;
// "Cancelar" is the default.
bool confirm_replace(GtkWindow* over, const std::string& path) {
    // The display name is copied into the message text when the dialog is created, so it can be
    // freed right after.
    gchar* name = g_filename_display_basename(path.c_str());
    GtkWidget* q = gtk_message_dialog_new(over, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                          "Ya existe un archivo llamado «%s». ¿Quiere reemplazarlo?", name);
    g_free(name);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(q), "Si lo reemplaza, se perderá lo que contiene.");
    gtk_window_set_title(GTK_WINDOW(q), "Reemplazar archivo");
    gtk_dialog_add_buttons(GTK_DIALOG(q), "_Cancelar", GTK_RESPONSE_CANCEL, "_Reemplazar", GTK_RESPONSE_ACCEPT, nullptr);
    // With Cancel as default, pressing Return in this question never replaces the file.
    gtk_dialog_set_default_response(GTK_DIALOG(q), GTK_RESPONSE_CANCEL);
    // The save dialog is the modal parent, so it stays open underneath and can be used again if
    // the answer is Cancel.
    int response = gtk_dialog_run(GTK_DIALOG(q));
    gtk_widget_destroy(q);
    return response == GTK_RESPONSE_ACCEPT;
}

// Whether saving to `path` replaces something there (a file, a link or
// anything else of that name).
bool save_replaces(const std::string& path) {
    GStatBuf st;
    // lstat does not follow links, so a link pointing nowhere still counts as something that would
    // be replaced; an empty path is false without any stat call.
    return !path.empty() && g_lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::vector<std::string>> run_file_dialog(const FileDialogSpec& spec, GtkWindow* parent) {
    bool save = spec.mode == FileDialogSpec::Mode::Save;
    // Save wins over directory, so a save spec with directory set still gets a save chooser.
    GtkFileChooserAction action = save             ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = save ? "_Guardar" : spec.directory ? "_Seleccionar" : "_Abrir";
    GtkWidget* dlg = gtk_file_chooser_dialog_new(spec.title.c_str(), parent, action, "_Cancelar", GTK_RESPONSE_CANCEL,
                                                 accept, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, !save && spec.multiple);
    // GTK's own question is in its language and is not asked when Return is
    // pressed in the name field: the dialog asks its own after any answer.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    for (const auto& f : spec.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // A bare "*" is kept as is because any_case_pattern would make it "*.*", which misses
        // names without a dot.
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : any_case_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!spec.default_path.empty()) {
        // An existing folder only sets where the chooser starts; otherwise a save prefills folder
        // and name, and an open preselects the file.
        if (g_file_test(spec.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, spec.default_path.c_str());
        } else if (save) {
            gchar* dir = g_path_get_dirname(spec.default_path.c_str());
            gchar* name = g_path_get_basename(spec.default_path.c_str());
            gtk_file_chooser_set_current_folder(chooser, dir);
            gtk_file_chooser_set_current_name(chooser, name);
            g_free(dir);
            g_free(name);
        } else {
            gtk_file_chooser_set_filename(chooser, spec.default_path.c_str());
        }
    }
    std::optional<std::vector<std::string>> out;
    // Each accept reads the current selection; a declined replacement re-runs the same dialog, and
    // cancelling or closing leaves out empty.
    while (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> chosen;
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* l = files; l; l = l->next) {
            // The name is copied into the std::string before its GLib buffer is freed.
            chosen.push_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(files);
        // Not replaced: the person picks again (or cancels).
        if (save && chosen.size() == 1 && save_replaces(chosen[0]) && !confirm_replace(GTK_WINDOW(dlg), chosen[0]))
            continue;
        // An accept with nothing selected also returns an empty optional.
        if (!chosen.empty()) out = std::move(chosen);
        break;
    }
    gtk_widget_destroy(dlg);
    return out;
}

std::string run_message_dialog(const MessageSpec& spec, GtkWindow* parent) {
    GtkMessageType type = spec.kind == "warning" ? GTK_MESSAGE_WARNING
                          : spec.kind == "error" ? GTK_MESSAGE_ERROR
                                                 : GTK_MESSAGE_INFO;
    GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), spec.title.c_str());
    // Starting at 1 keeps these ids apart from GTK's negative built-in responses, such as the one
    // sent when the window is closed.
    enum { Ok = 1, Cancel, Yes, No };
    if (spec.buttons == "okCancel") {
        gtk_dialog_add_buttons(GTK_DIALOG(dlg), "_Cancelar", Cancel, "_Aceptar", Ok, nullptr);
    } else if (spec.buttons == "yesNo") {
        gtk_dialog_add_buttons(GTK_DIALOG(dlg), "_No", No, "_Sí", Yes, nullptr);
    } else if (spec.buttons == "yesNoCancel") {
        gtk_dialog_add_buttons(GTK_DIALOG(dlg), "_Cancelar", Cancel, "_No", No, "_Sí", Yes, nullptr);
    } else {
        gtk_dialog_add_buttons(GTK_DIALOG(dlg), "_Aceptar", Ok, nullptr);
    }
    // Only sets that have a Cancel button get it as default.
    if (spec.cancel_by_default && spec.buttons != "ok" && spec.buttons != "yesNo")
        gtk_dialog_set_default_response(GTK_DIALOG(dlg), Cancel);
    int response = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    switch (response) {
        case Ok: return "ok";
        case Cancel: return "cancel";
        case Yes: return "yes";
        case No: return "no";
        // Any other response, such as closing the window, is answered by dismissed_answer for the
        // button set.
        default: return dismissed_answer(spec.buttons);
    }
}

}  // namespace korvo::fw::gtk
