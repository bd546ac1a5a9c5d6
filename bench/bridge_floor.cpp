// The floors of the page-command benchmark: the least WebKitGTK programs
// that answer page messages. A page posts N messages at once to a script
// message handler. By default the handler answers each by running a script
// in the page, which resolves that message's promise; with --reply it
// replies to each message (script-message-with-reply), which resolves the
// promise postMessage gave. It prints the milliseconds of each round, one
// line each.
//   bench_bridge_floor CALLS ROUNDS [--reply]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The same shape of answer as the client's sync status.
const char* answer_value = R"({"error":null,"files_synced":0,"is_running":false,"last_sync":null,"pending":0})";

// The page's own messages: a round's figures, printed, and the end. Takes
// the message's text; false when it is a call.
bool control_message(JSCValue* v, std::string& msg) {
    char* text = jsc_value_to_string(v);
    msg = text ? text : "";
    g_free(text);
    if (msg.rfind("round ", 0) == 0) {
        std::printf("%s\n", msg.c_str() + 6);
        std::fflush(stdout);
        return true;
    }
    if (msg == "done") {
        gtk_main_quit();
        return true;
    }
    return false;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer view) {
    std::string msg;
    if (control_message(webkit_javascript_result_get_js_value(r), msg)) return;
    // A call as the page API sends one: {"id":N,"cmd":...,"args":{}}.
    auto at = msg.find("\"id\":");
    if (at == std::string::npos) return;
    long id = std::strtol(msg.c_str() + at + 5, nullptr, 10);
    std::string script = "window.__answer(" + std::to_string(id) + "," + answer_value + ")";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

// The same, replying to the message itself.
gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer) {
    std::string msg;
    if (!control_message(v, msg)) {
        JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(v), answer_value);
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        return TRUE;
    }
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(v));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 1;
    int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 900, 650);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
    const bool reply = argc > 3 && std::string(argv[3]) == "--reply";
    if (reply) {
        g_signal_connect(ucm, "script-message-with-reply-received::floor", G_CALLBACK(on_message_with_reply), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "floor", nullptr);
    } else {
        g_signal_connect(ucm, "script-message-received::floor", G_CALLBACK(on_message), view);
        webkit_user_content_manager_register_script_message_handler(ucm, "floor");
    }
    gtk_container_add(GTK_CONTAINER(win), view);
    std::string page = R"(<!doctype html><html><body><script>
const pending = new Map();
let next = 0;
window.__answer = (id, value) => { const r = pending.get(id); pending.delete(id); r(value); };
const call = )" + std::string(reply ? R"(() => window.webkit.messageHandlers.floor.postMessage(
  JSON.stringify({ id: next++, cmd: 'get_sync_status', args: {} }));)" : R"(() => new Promise(resolve => { const id = next++; pending.set(id, resolve);
  window.webkit.messageHandlers.floor.postMessage(JSON.stringify({ id, cmd: 'get_sync_status', args: {} })); });)") + R"(

(async () => {
  await call();
  for (let round = 0; round < )" + std::to_string(rounds) + R"(; ++round) {
    const t0 = performance.now();
    await Promise.all(Array.from({ length: )" + std::to_string(calls) + R"( }, call));
    window.webkit.messageHandlers.floor.postMessage('round ' + (performance.now() - t0));
  }
  window.webkit.messageHandlers.floor.postMessage('done');
})();
</script></body></html>)";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "http://127.0.0.1/");
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
