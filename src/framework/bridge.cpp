#include "framework/bridge.hpp"

#include <fmt/format.h>
#include <iterator>
#include <sodium.h>

#include "base/text.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"

extern const char page_api_js[];
extern const char bridge_world_js[];

namespace korvo::fw {

namespace {

std::string fresh_key() {
    if (sodium_init() < 0) fatal("the random number source cannot be initialised");
    unsigned char raw[24];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    return hex;
}

// Compares in a time that does not tell how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string delivery_batch(const std::vector<BridgeDelivery>& deliveries) {
    std::size_t size = 2;
    for (const auto& d : deliveries)
        size += std::visit([](const auto& x) { return x.json.size() + 32; }, d);
    std::string out;
    out.reserve(size);
    out += '[';
    auto to = std::back_inserter(out);
    for (const auto& d : deliveries) {
        if (out.size() > 1) out += ',';
        if (const auto* a = std::get_if<BridgeAnswer>(&d))
            fmt::format_to(to, "[{},{},{}]", a->id, a->ok ? "true" : "false", a->json);
        else if (const auto* e = std::get_if<BridgeEvent>(&d))
            fmt::format_to(to, "[{},{}]", json(e->event).dump(), e->json);
    }
    out += ']';
    return out;
}

bool is_bridge_key(std::string_view text, const std::string& key) { return same_secret(text, key); }

std::optional<std::string> gate_refusal(const AppContext& context, const std::string& name, const std::string& label,
                                        const std::string& page_url) {
    auto page = net::try_parse_url(page_url);
    bool local = page && context.is_local_page(*page);
    bool plugin_call = name.rfind("plugin:", 0) == 0;
    const auto& authority = context.access_authority;
    if (!plugin_call && local && !(authority && authority->app_commands_looked_up())) return std::nullopt;
    // Without a page address or tables nothing is admitted.
    if (!page || !authority) return AccessAuthority::refusal(name);
    return authority->check_plugin_command(name, label, *page, local);
}

Bridge::Bridge(InvokeHandler invoke_handler) : key_(fresh_key()), invoke_handler_(std::move(invoke_handler)) {}

void Bridge::receive(App& app, Window& window, const std::string& message, const std::string& page_url,
                     bool top_frame) {
    // Every field is read by its type; whatever else goes wrong ends here.
    try {
        handle(app, window, message, page_url, top_frame);
    } catch (const std::exception& e) {
        log().warn("a page message in window {} was dropped: {}", window.label(), e.what());
    } catch (...) {
        log().warn("a page message in window {} was dropped", window.label());
    }
}

void Bridge::handle(App& app, Window& window, const std::string& message, const std::string& page_url,
                    bool top_frame) {
    if (!top_frame) {
        log().warn("a page call from a sub-frame of window {} was refused", window.label());
        return;
    }
    json m = parse_json(message);
    if (!m.is_object()) return;
    auto key = m.find("key");
    if (key == m.end() || !key->is_string() || !same_secret(key->get_ref<const std::string&>(), key_)) {
        log().warn("a page call without the right key was refused in window {}", window.label());
        return;
    }
    // Without a whole-number id the call cannot be answered.
    auto id_field = m.find("id");
    if (id_field == m.end() || !id_field->is_number_unsigned()) return;

    auto id = id_field->get<std::uint64_t>();
    std::weak_ptr<Window> target = app.get_window(window.label());
    InvokeCall call;
    call.window_label = window.label();
    call.page_url = page_url;
    call.page_id = window.page_id();
    call.app = app.handle();
    // The answer goes to the document that asked, never to one that came after it.
    auto count = under_way(call.window_label);
    int before = count->fetch_add(1);
    call.responder = std::make_shared<Responder>([target, id, page = call.page_id, count](bool ok, const std::string& text) {
        count->fetch_sub(1);
        if (auto w = target.lock()) w->deliver(BridgeAnswer{id, ok, text}, page);
    });
    if (before >= max_calls_under_way) {
        call.reject(
            fmt::format("this window has {} calls under way, the most it may have; try again once some have been answered", before));
        return;
    }

    auto cmd = m.find("cmd");
    auto bytes = m.find("bytes");
    if (cmd == m.end() || !cmd->is_string()) {
        call.reject("the page message names no command");
        return;
    }
    call.name = cmd->get<std::string>();
    if (bytes != m.end() && !bytes->is_boolean()) {
        call.reject("the page message for " + call.name + " is malformed");
        return;
    }
    call.bytes_payload = bytes != m.end() && bytes->get<bool>();
    if (!call.bytes_payload) {
        auto args = m.find("args");
        call.args = args == m.end() ? json::object() : *args;
    }

    if (auto refused = gate_refusal(app.context(), call.name, call.window_label, page_url)) {
        log().debug("page call {} refused in window {}", call.name, call.window_label);
        call.reject(*refused);
        return;
    }
    route(app, call);
}

std::shared_ptr<std::atomic<int>> Bridge::under_way(const std::string& label) {
    std::lock_guard lk(under_way_m_);
    auto& count = under_way_[label];
    if (!count) count = std::make_shared<std::atomic<int>>(0);
    return count;
}

void Bridge::route(App& app, InvokeCall& call) const {
    try {
        if (call.name.rfind("plugin:", 0) == 0) {
            auto bar = call.name.find('|');
            if (bar != std::string::npos) {
                Plugin* p = app.plugin(call.name.substr(7, bar - 7));
                if (p && p->invoke(call.name.substr(bar + 1), call)) return;
            }
        } else if (invoke_handler_ && invoke_handler_(call)) {
            return;
        }
        call.reject(fmt::format("Command {} not found", call.name));
    } catch (const std::exception& e) {
        call.reject(e.what());
    } catch (...) {
        call.reject("the command failed");
    }
}

std::string Bridge::page_script(const AppContext& context, const std::string& own_pages) {
    std::string s;
    if (context.page_api_scripts.empty()) s = page_api_js;
    for (auto part : context.page_api_scripts) s.append(part).append("\n");
    return base::fill_template(s, {{"__KORVO_PAGES__", json(own_pages).dump()}});
}

std::string Bridge::bridge_script(const std::string& own_pages, const std::string& post_expression,
                                  const std::string& next_expression) const {
    return base::fill_template(bridge_world_js, {{"__KORVO_PAGES__", json(own_pages).dump()},
                                                 {"__KORVO_KEY__", key_},
                                                 {"__KORVO_POST__", post_expression},
                                                 {"__KORVO_NEXT__", next_expression}});
}

// The application's side of the bridge (WindowHost).

void App::on_page_message(Window& window, const std::string& message, const std::string& page_url, bool top_frame) {
    bridge_.receive(*this, window, message, page_url, top_frame);
}

std::string App::own_pages() {
    const auto& fl = ctx_.configuration.build.frontend_location;
    return fl ? fl->text : std::string();
}

std::string App::page_script() { return Bridge::page_script(ctx_, own_pages()); }

std::string App::bridge_script(const std::string& post_expression, const std::string& next_expression) {
    return bridge_.bridge_script(own_pages(), post_expression, next_expression);
}

}  // namespace korvo::fw
